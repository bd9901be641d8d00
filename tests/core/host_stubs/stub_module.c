/* A stand-in server module for the host runner's tests: initialize logs each
   of STUB_TEXTS, one call per text, and returns STUB_CODE. */
__attribute__((visibility("default"))) int initialize(int (*log)(const char*)) {
    static const char* const texts[] = {STUB_TEXTS};
    for (unsigned i = 0; i < sizeof texts / sizeof texts[0]; i++) log(texts[i]);
    return STUB_CODE;
}
