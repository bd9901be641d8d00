// korvane-publish keygen KEYFILE
// korvane-publish release --key KEYFILE --out DIR [options]
// The command line of the publisher's tool (publish.h).
#include <cstdio>
#include <cstring>
#include <string>

#include "publish.h"

namespace {

const char kUsage[] =
    "usage:\n"
    "  korvane-publish keygen KEYFILE\n"
    "      makes a publisher key pair, writes the secret key to KEYFILE (mode 0600,\n"
    "      never over an existing file) and prints the public key, the 64 hex digits\n"
    "      for KORVANE_PUBLISHER_KEY\n"
    "  korvane-publish release --key KEYFILE --out DIR --os win|linux\n"
    "      (--host HOST | --host-is-local) [--module FILE --module-version N]\n"
    "      [--patch FILE --patch-version N [--patch-not-before +2h|YYYY-MM-DDTHH:MMZ]]\n"
    "      [--listen ADDRESS:PORT]\n"
    "      writes into DIR what a web server serves for the servers of one platform:\n"
    "      their update list DIR/OS/update-list.txt (sv and cv lines naming HOST;\n"
    "      --host-is-local for 127.0.0.1), the module (a library of that platform whose\n"
    "      own version is N) and the client patch in their download format with their\n"
    "      checksum and signature pages (a module's are its platform's: one version N\n"
    "      can be released for each), and DIR/nginx-site.conf, the nginx site for\n"
    "      the tree (listen ADDRESS:PORT, by default 80), which fills in the list's\n"
    "      master time from nginx's clock at every request. --patch-not-before holds\n"
    "      the patch back for a delay or until a UTC time.\n";

// Prints the complaint with the full usage text and returns PUBLISH_USAGE, so that a caller can
// end with "return usage_error(...)". The text is used only during the call, which is why callers
// may pass the c_str() of a temporary string.
int usage_error(const char* what) {
    fprintf(stderr, "korvane-publish: %s\n%s", what, kUsage);
    return PUBLISH_USAGE;
}

// Hands the file name to publish_keygen and shows its outcome; the secret key itself never passes
// through this function.
int run_keygen(int argc, char** argv) {
    // Exactly one argument after the command. A name that starts with '-' is refused, so that
    // "keygen --help" does not make a key file called --help.
    if (argc != 3 || argv[2][0] == '-') return usage_error("keygen takes one KEYFILE");
    std::string public_hex, error;
    int result = publish_keygen(argv[2], &public_hex, &error);
    if (result != PUBLISH_OK) {
        fprintf(stderr, "korvane-publish: %s\n", error.c_str());
        return result;
    }
    // The public key is all that goes to stdout, so a script can capture it directly; the advice
    // for a human goes to stderr.
    printf("%s\n", public_hex.c_str());
    fprintf(stderr,
            "korvane-publish: secret key written to %s (keep it safe and off the web "
            "server); build the server with -DKORVANE_PUBLISHER_KEY=%s\n",
            argv[2], public_hex.c_str());
    return PUBLISH_OK;
}

int run_release(int argc, char** argv) {
    ReleaseOptions o;
    bool module_version = false, patch_version = false, not_before = false;
    bool seen_key = false, seen_out = false, seen_host = false, seen_listen = false;
    bool seen_module = false, seen_patch = false, seen_os = false, host_is_local = false;
    const char* not_before_text = nullptr;
    for (int i = 2; i < argc; i++) {
        std::string option = argv[i];
        if (option == "--host-is-local") {
            if (host_is_local) return usage_error("--host-is-local is given twice");
            host_is_local = true;
            continue;
        }
        if (option == "--time")
            return usage_error(
                "--time is not taken: the list's master time is the web server's clock at "
                "each request (nginx-site.conf)");
        if (i + 1 >= argc) return usage_error((option + " needs a value").c_str());
        const char* value = argv[++i];
        bool* seen = nullptr;
        bool good = true;
        if (option == "--key") {
            seen = &seen_key;
            o.key_file = value;
        } else if (option == "--out") {
            seen = &seen_out;
            o.out_dir = value;
        } else if (option == "--os") {
            seen = &seen_os;
            o.os = value;
        } else if (option == "--host") {
            seen = &seen_host;
            o.host = value;
        } else if (option == "--listen") {
            seen = &seen_listen;
            o.listen = value;
        } else if (option == "--module") {
            seen = &seen_module;
            o.module_file = value;
        } else if (option == "--patch") {
            seen = &seen_patch;
            o.patch_file = value;
        } else if (option == "--module-version") {
            seen = &module_version;
            good = publish_parse_number(value, PUBLISH_MAX_VERSION, &o.module_version);
        } else if (option == "--patch-version") {
            seen = &patch_version;
            good = publish_parse_number(value, PUBLISH_MAX_VERSION, &o.patch_version);
        } else if (option == "--patch-not-before") {
            seen = &not_before;
            not_before_text = value;
        } else {
            return usage_error(("unknown option " + option).c_str());
        }
        if (*seen) return usage_error((option + " is given twice").c_str());
        *seen = true;
        if (!good)
            return usage_error(
                (option + " " + value + ": not a number in range (0 to 65535)").c_str());
    }
    if (seen_host && host_is_local)
        return usage_error("--host and --host-is-local exclude each other");
    if (host_is_local) o.host = PUBLISH_LOCAL_HOST;
    if (seen_module != module_version)
        return usage_error("--module and --module-version go together");
    if (seen_patch != patch_version) return usage_error("--patch and --patch-version go together");
    if (not_before && !seen_patch) return usage_error("--patch-not-before needs --patch");
    if ((seen_module && o.module_file.empty()) || (seen_patch && o.patch_file.empty()))
        return usage_error("--module and --patch need a file name");
    std::string error, warnings, public_hex;
    if (!publish_check_release(&o, &error)) return usage_error(error.c_str());
    const uint64_t now_ms = publish_now_ms();
    if (not_before &&
        !publish_parse_not_before(not_before_text, now_ms, &o.patch_not_before, &error))
        return usage_error(error.c_str());
    int result = publish_release(&o, &public_hex, &warnings, &error);
    if (!warnings.empty()) fprintf(stderr, "%s", warnings.c_str());
    if (result != PUBLISH_OK) {
        fprintf(stderr, "korvane-publish: %s\n", error.c_str());
        return result;
    }
    fprintf(stderr,
            "korvane-publish: release for os %s written to %s, signed for servers built with "
            "KORVANE_PUBLISHER_KEY=%s\n",
            o.os.c_str(), o.out_dir.c_str(), public_hex.c_str());
    if (not_before)
        fprintf(stderr,
                "korvane-publish: the client patch is held back until %s (the servers' clock "
                "value %u)\n",
                publish_utc_text(now_ms + static_cast<uint32_t>(o.patch_not_before -
                                                                publish_master_time(now_ms)))
                    .c_str(),
                o.patch_not_before);
    if (!seen_listen)
        fprintf(stderr,
                "korvane-publish: nginx-site.conf listens on port %s (--listen to choose)\n",
                o.listen.c_str());
    return PUBLISH_OK;
}

}  // namespace

// Picks the command by argv[1]; the result of the command becomes the exit status of the process
// through main.
int publish_main(int argc, char** argv) {
    if (argc < 2) return usage_error("no command");
    if (strcmp(argv[1], "keygen") == 0) return run_keygen(argc, argv);
    if (strcmp(argv[1], "release") == 0) return run_release(argc, argv);
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        printf("%s", kUsage);
        return PUBLISH_OK;
    }
    return usage_error((std::string("unknown command ") + argv[1]).c_str());
}

int main(int argc, char** argv) {
    return publish_main(argc, argv);
}
