/* A stand-in server module for the host runner's tests: initialize logs
   STUB_TEXT and returns STUB_CODE. */
__attribute__((visibility("default"))) int initialize(int (*log)(const char*)) {
    log(STUB_TEXT);
    return STUB_CODE;
}
