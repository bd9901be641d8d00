// The log sink, the accepted-checksum setting, and the host runner as a
// black box in an empty folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "core/server_context.h"
#include "korvane_build_settings.h"
#include "sim/host_process.h"
#include "sim/test_support.h"

// Two messages, two captured entries: the 2000-character text is cut to its first 1023 characters,
// and the rest is dropped rather than delivered as a further entry.
TEST(LogMessage, FormatsAndCutsAt1023) {
    log_capture_start();
    log_message("a %d %s\n", 1, "b");
    std::string long_text(2000, 'x');
    log_message("%s", long_text.c_str());
    auto lines = log_capture_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "a 1 b\n");
    EXPECT_EQ(lines[1], std::string(1023, 'x'));
}

TEST(AcceptedChecksums, ParsesDecimalAndHex) {
    uint32_t v[MAX_ACCEPTED_CHECKSUMS];
    // Starts at -1 so that the 0 checked after the empty setting can only have come from the
    // parser.
    int n = -1;
    EXPECT_TRUE(parse_accepted_checksums("", v, &n));
    EXPECT_EQ(n, 0);
    // Covers decimal beside hex, a blank after a semicolon, and 4294967295, the largest value 32
    // bits hold.
    EXPECT_TRUE(parse_accepted_checksums("12; 0xDEADBEEF;4294967295", v, &n));
    ASSERT_EQ(n, 3);
    EXPECT_EQ(v[0], 12u);
    EXPECT_EQ(v[1], 0xDEADBEEFu);
    EXPECT_EQ(v[2], 0xFFFFFFFFu);
    // Refused are text, an empty entry, 4294967296 as one more than 32 bits hold, a sign, two
    // numbers without a semicolon, and ten entries, which is more than the parser accepts.
    for (const char* bad : {"x", "1;;2", "4294967296", "-1", "1 2", "1;2;3;4;5;6;7;8;9;10"})
        EXPECT_FALSE(parse_accepted_checksums(bad, v, &n)) << bad;
}

namespace {
// Runs `host args` in the working directory; stdout is returned, stderr goes
// to *err when given.
std::string run_host_with(int* exit_code, const std::string& args, std::string* err = nullptr,
                          const std::string& host = KORVANE_HOST_PATH) {
    // The command goes through a shell: args is split at blanks there, and host may carry a
    // variable assignment in front, as the PATH layout does. Standard error lands in host.err in
    // the working directory, so it can be checked apart from the standard output that popen
    // delivers.
    std::string cmd = host + " " + args + " 2>host.err";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose waits for the command to end, so it comes after the output is read to its end. An end
    // that was no normal exit is reported as -1, a value no test expects.
    int status = pclose(p);
    *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Read before the file is removed. The removal matters to the --check-config test, which
    // compares the folder's listing before and after the run.
    if (err) *err = read_file("host.err");
    remove("host.err");
    return out;
}

std::string run_host(int* exit_code, const std::string& library = KORVANE_LIBRARY_PATH) {
    return run_host_with(exit_code, library);
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is returned.
std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// What the library prints first: the welcome line and the build's settings.
std::string startup_lines() {
    // Put together from the build's own macros, so the comparison holds for whatever address,
    // ports and key the build was given. Of the key only the first 16 characters are expected.
    std::string key = KORVANE_BUILD_PUBLISHER_KEY;
    return std::string("Welcome to Korvane Server [version: 1014]\nBuild: update server ") +
           KORVANE_BUILD_UPDATE_HOST + ":" + std::to_string(KORVANE_BUILD_HTTP_PORT) + ", client port " +
           std::to_string(KORVANE_BUILD_CLIENT_PORT) + ", download address " + KORVANE_BUILD_DOWNLOAD_URL +
           (key.empty() ? ", no publisher key: self-updates and client patches are off\n"
                        : ", publisher key " + key.substr(0, 16) + "\n");
}

std::string no_config_line(const std::string& folder) {
    return "can't open config file korvanesv.cfg in " + folder + ": No such file or directory\n";
}

void copy_executable(const std::string& from, const std::string& to) {
    write_file(to, read_file(from));
    chmod(to.c_str(), 0755);
}
}  // namespace

TEST(HostRunner, EmptyFolderStopsWithoutConfig) {
    ScratchDir dir;
    int code = 0;
    std::string out = run_host(&code);
    EXPECT_EQ(out, startup_lines() + no_config_line(dir.path));
    EXPECT_EQ(code, 2);
}

// Without an argument the host finds the library beside itself or, in the
// installed layout, in ../lib/korvane/; a host reached through PATH too.
TEST(HostRunner, FindsTheLibraryWithoutAnArgument) {
    const std::string library = base_name(KORVANE_LIBRARY_PATH);
    struct Layout {
        const char* host;
        std::string library;
        bool through_path;
    } layouts[] = {
        {"beside/korvane-host", "beside/" + library, false},
        {"prefix/bin/korvane-host", "prefix/lib/korvane/" + library, false},
        {"prefix/bin/korvane-host", "prefix/lib/korvane/" + library, true},
    };
    for (const Layout& l : layouts) {
        ScratchDir dir;
        mkdir("beside", 0755);
        mkdir("prefix", 0755);
        mkdir("prefix/bin", 0755);
        mkdir("prefix/lib", 0755);
        mkdir("prefix/lib/korvane", 0755);
        copy_executable(KORVANE_HOST_PATH, l.host);
        write_file(l.library, read_file(KORVANE_LIBRARY_PATH));
        // The host is started from a folder of its own that holds nothing, so the library cannot
        // be found through the working directory, and the message must name run as the place where
        // the configuration is missing.
        mkdir("run", 0755);
        ASSERT_EQ(chdir("run"), 0);
        std::string host = dir.path + "/" + l.host;
        // The shell looks for korvane-host in the PATH assigned in front of it, so the host is
        // started by its bare name and has to work out its own folder from that.
        if (l.through_path)
            host = "PATH=" + dir.path + "/prefix/bin:/usr/bin:/bin korvane-host";
        int code = 0;
        std::string err;
        std::string out = run_host_with(&code, "", &err, host);
        EXPECT_EQ(out, startup_lines() + no_config_line(dir.path + "/run")) << l.host << ": " << err;
        EXPECT_EQ(code, 2) << l.host;
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
    }
}

// Every text becomes a line: one without a line end gets one, so the next
// message starts on a line of its own; --timestamps stamps every line.
TEST(HostRunner, PrintsEveryTextAsLines) {
    ScratchDir dir;
    const std::string expected =
        "Carol: Please download client @ http://x/client\nCarol has no client\n\ntwo\nlines\ndone\n";
    int code = 0;
    EXPECT_EQ(run_host_with(&code, KORVANE_HOST_STUB_LINES), expected);
    EXPECT_EQ(code, 4);

    std::string stamped = run_host_with(&code, std::string("--timestamps ") + KORVANE_HOST_STUB_LINES);
    EXPECT_EQ(code, 4);
    std::string unstamped;
    size_t lines = 0;
    // Walks over the output line by line, checks each stamp and strips it, so that the remainder
    // can be compared with the plain run.
    for (size_t at = 0; at < stamped.size(); lines++) {
        size_t nl = stamped.find('\n', at);
        // Has to stop the test: with npos, nl + 1 would wrap to 0 and the loop would start over
        // without end.
        ASSERT_NE(nl, std::string::npos);
        std::string line = stamped.substr(at, nl - at);
        // "2026-12-25 07:19:11 " then the text
        ASSERT_GE(line.size(), 20u) << line;
        // Dashes at 4 and 7, a blank at 10, colons at 13 and 16, digits elsewhere: in 2026-12-25
        // 07:19:11 the hour's first digit is at 11.
        for (size_t i = 0; i < 19; i++)
            EXPECT_TRUE(i == 4 || i == 7 ? line[i] == '-'
                        : i == 10        ? line[i] == ' '
                        : i == 13 || i == 16 ? line[i] == ':'
                                             : (line[i] >= '0' && line[i] <= '9'))
                << line;
        EXPECT_EQ(line[19], ' ') << line;
        unstamped += line.substr(20) + "\n";
        at = nl + 1;
    }
    EXPECT_EQ(lines, 6u);
    EXPECT_EQ(unstamped, expected);

    // The host's own lines go to standard error, their stamps with them.
    std::string err;
    std::string out = run_host_with(&code, "--timestamps missing.so", &err);
    EXPECT_EQ(code, 2);
    EXPECT_EQ(out, "");
    // Guards the next line, where substr throws when the text is shorter than its start position.
    // The 13 characters taken there are exactly korvane-host: after the stamp.
    ASSERT_GE(err.size(), 20u) << err;
    EXPECT_EQ(err.substr(20, 13), "korvane-host:") << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// Help, version and every refusal: the refusals print why and exit 2, the
// code after which the service does not restart the host.
TEST(HostRunner, OptionsAndRefusals) {
    ScratchDir dir;
    int code = -1;
    std::string err;
    std::string out = run_host_with(&code, "--help", &err);
    EXPECT_EQ(code, 0);
    // rfind with position 0 can match only at the start, so this asks whether the text begins with
    // the usage line and leaves the rest of the help open. The same form is used for the version
    // line and for the korvanesv.refused checks.
    EXPECT_EQ(out.rfind("Usage: korvane-host [--timestamps] [LIBRARY]\n", 0), 0u) << out;
    out = run_host_with(&code, "--version", &err);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out.rfind("korvane-host 1014 ", 0), 0u) << out;

    // The messages are searched as parts, since the loader's own words follow some of them. A bare
    // missing.so is looked up as ./missing.so, because dlopen would search the system's library
    // folders for a name without a slash. The last row shows that options are also read after the
    // library, and that --timestamps does not hide the refusal of --nope.
    struct Refusal {
        std::string args;
        const char* message;
    } refusals[] = {
        {"--bogus", "korvane-host: unknown option --bogus\n"},
        {"a.so b.so", "korvane-host: more than one library given (a.so, b.so)\n"},
        {"missing.so", "korvane-host: cannot load the server library missing.so: ./missing.so: "},
        {KORVANE_HOST_PATH, "korvane-host: cannot load the server library "},
        {KORVANE_LIBRARY_PATH + std::string(" --timestamps --nope"), "unknown option --nope"},
    };
    for (const Refusal& r : refusals) {
        out = run_host_with(&code, r.args, &err);
        EXPECT_EQ(code, 2) << r.args;
        EXPECT_EQ(out, "") << r.args;
        EXPECT_NE(err.find(r.message), std::string::npos) << r.args << ": " << err;
    }

    // Code 1 without a new module in korvanesv.tmp: nothing to install.
    write_file("module.so", read_file(KORVANE_HOST_STUB_FIRST));
    out = run_host_with(&code, dir.path + "/module.so", &err);
    EXPECT_EQ(out, "first module\n");
    EXPECT_EQ(code, 2);
    EXPECT_NE(err.find("korvane-host: cannot install the new server module korvanesv.tmp over "),
              std::string::npos)
        << err;
}
TEST(HostRunner, BadSectionStopsWithItsMessage) {
    ScratchDir dir;
    write_file("korvanesv.cfg", "[game]\nrcon 127.0.0.1 27015 secretpw\n");
    int code = 0;
    std::string out = run_host(&code);
    // The server binds the client port fixed at build time, so a program holding that port can end
    // the run before the section is parsed. Such a run says nothing about the section and is
    // skipped.
    if (out.find("Network: ") != std::string::npos) GTEST_SKIP() << "client port busy: " << out;
    EXPECT_EQ(code, 2);
    EXPECT_NE(out.find("Error: Exeternalip entry not found in game section 0, which begins on line 1\n"
                       "Error: Parsing game entries failed\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("secretpw"), std::string::npos);
}

TEST(HostRunner, CodeOneInstallsTheNewModuleAndStartsAgain) {
    ScratchDir dir;
    write_file("module.so", read_file(KORVANE_HOST_STUB_FIRST));
    std::string second = read_file(KORVANE_HOST_STUB_SECOND);
    // The new module has to be in place before the start, because the host looks for it as soon as
    // the first stub ends with code 1.
    write_file("korvanesv.tmp", second);
    int code = 0;
    std::string err;
    std::string out = run_host_with(&code, dir.path + "/module.so", &err);
    EXPECT_EQ(out, "first module\nsecond module\n");
    EXPECT_EQ(code, 5);
    EXPECT_EQ(read_file("module.so"), second);
    EXPECT_EQ(read_file("module.so.previous"), read_file(KORVANE_HOST_STUB_FIRST));
    EXPECT_TRUE(read_file("korvanesv.tmp").empty());  // moved into place
    // Equality, not a search: the installation is the one thing said on standard error. The second
    // stub does not print Init finished, so no line confirms the new module.
    EXPECT_EQ(err, "korvane-host: installed the new server module [version: 1016] over " + dir.path +
                       "/module.so, the previous library kept as " + dir.path +
                       "/module.so.previous, starting it\n");
    EXPECT_FALSE(std::filesystem::exists("korvanesv.trial"));
}

// A new module the host cannot run is never put in place: the library that
// ran starts again (here it asks for the now empty korvanesv.tmp once more,
// which ends the host), and a module of a known version is refused for good.
TEST(HostRunner, ANewModuleThatIsNoServerLibraryForThisHostIsRefused) {
    std::string random(4096, '\0');
    // A fixed pattern instead of real random data keeps the test repeatable. It begins with the
    // bytes 7, 38 and 69, which match neither the ELF nor the PE signature.
    for (size_t i = 0; i < random.size(); i++) random[i] = static_cast<char>(i * 31 + 7);
    struct Case {
        const char* what;
        std::string module;
        // Begins with the version the update was announced under. A module that differs from it is
        // refused: the second stub is version 1016 and the note says 1017.
        std::string installed_note;  // korvanesv.installed, as the server writes it
        const char* reason;
        // The refused version is the one the note names, 1017 for the mislabelled module, not the
        // 1016 found inside it. The module with neither a note nor a marker has no version to
        // record, hence null.
        const char* refused_version;  // in korvanesv.refused, or null
    };
    std::vector<Case> cases = {
        {"random bytes", random, "1017 - installed\n", "neither an ELF nor a PE file [module: no library, this host: ELF",
         "1017 "},
        {"a library without a version", read_file(KORVANE_HOST_STUB_LINES), "",
         "carries no version marker [module: ELF", nullptr},
        {"a mislabelled version", read_file(KORVANE_HOST_STUB_SECOND), "1017 - installed\n",
         "its library is version 1016, the update named 1017", "1017 "},
    };
#ifdef KORVANE_PE_MODULE_DIR
    cases.push_back({"a Windows DLL", read_file(std::string(KORVANE_PE_MODULE_DIR) + "/i686.dll"),
                     "1015 - installed\n", "a library of another system [module: PE i386, this host: ELF", "1015 "});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const std::string first = read_file(KORVANE_HOST_STUB_FIRST);
        write_file("module.so", first);
        write_file("korvanesv.tmp", c.module);
        if (!c.installed_note.empty()) write_file("korvanesv.installed", c.installed_note);
        // (the library that ran names no version, so any version is newer)
        int code = 0;
        std::string err;
        std::string out = run_host_with(&code, dir.path + "/module.so", &err);
        // The first module runs, asks for the installation, sees it refused and runs again. Its
        // second request finds korvanesv.tmp gone, and that ends the host with 2.
        EXPECT_EQ(out, "first module\nfirst module\n");
        EXPECT_EQ(code, 2);
        EXPECT_EQ(read_file("module.so"), first);
        EXPECT_FALSE(std::filesystem::exists("korvanesv.tmp"));
        EXPECT_FALSE(std::filesystem::exists("korvanesv.installed"));
        EXPECT_NE(err.find(std::string("korvane-host: refused the new server module korvanesv.tmp: ") + c.reason),
                  std::string::npos)
            << err;
        // read_file gives an empty text for a file that is not there, which is what the null row
        // expects. The blank after the number in the other rows keeps a longer number from
        // matching.
        const std::string refused = read_file("korvanesv.refused");
        if (c.refused_version)
            EXPECT_EQ(refused.rfind(c.refused_version, 0), 0u) << refused;
        else
            EXPECT_EQ(refused, "");
    }
}

// A module not newer than the version that ran (its welcome line) is
// refused, so that a relabelled old release never replaces the library.
TEST(HostRunner, ANewModuleNotNewerThanTheRunningVersionIsRefused) {
    ScratchDir dir;
    const std::string current = read_file(KORVANE_HOST_STUB_CURRENT);
    // Unlike the first stub, this one prints a welcome line with its version, and that line is
    // what the host compares with. Equal counts as not newer: 1016 against 1016 is refused.
    write_file("module.so", current);
    write_file("korvanesv.tmp", read_file(KORVANE_HOST_STUB_SECOND));  // 1016 as well
    int code = 0;
    std::string err;
    std::string out = run_host_with(&code, dir.path + "/module.so", &err);
    EXPECT_EQ(code, 2);
    EXPECT_EQ(out, "Welcome to Korvane Server [version: 1016]\nWelcome to Korvane Server [version: 1016]\n");
    EXPECT_EQ(read_file("module.so"), current);
    EXPECT_NE(err.find("korvane-host: refused the new server module korvanesv.tmp: its version 1016 is not newer "
                       "than the running 1016; starting "),
              std::string::npos)
        << err;
    EXPECT_EQ(read_file("korvanesv.refused").rfind("1016 ", 0), 0u);
}

// A new module on trial that cannot be loaded, stops with 2 before its
// "Init finished" or turns out to run another version: the previous library
// goes back in place and starts, with one line why, and the module's
// version is refused for good.
TEST(HostRunner, ANewModuleThatFailsItsStartGivesWayToThePreviousLibrary) {
    std::string unloadable = read_file(KORVANE_HOST_STUB_SECOND);
    // 64 bytes is the size of a 64-bit ELF header, so the bytes changed below are sure to lie
    // inside the file. Bytes 32 to 39 of that header hold the offset of the program headers;
    // setting the low four to 0x7F on a little-endian machine gives at least 0x7F7F7F7F, about 2
    // billion.
    ASSERT_GT(unloadable.size(), 64u);
    // Program headers far outside the file: the reader (which goes by the
    // section headers) still sees a library, the system's loader cannot map it.
    for (int i = 0; i < 4; i++) unloadable[32 + i] = '\x7F';
    struct Case {
        const char* what;
        std::string module;
        const char* line;
        const char* out;
        // A code of 2 comes about after the first stub has run again: it asks for an installation
        // and finds no korvanesv.tmp. The 5 is the stale stub's own: it is not stopped, so the
        // first module's line appears once and only the file is put back.
        int code;
    };
    const Case cases[] = {
        {"unloadable", unloadable, "korvane-host: the new server module [version: 1016] cannot be loaded (",
         "first module\nfirst module\n", 2},
        {"stops with 2", read_file(KORVANE_HOST_STUB_FAILS),
         "korvane-host: the new server module [version: 1016] stopped with code 2 before its start finished: it "
         "is refused, the previous library is back in place, starting it\n",
         "first module\nWelcome to Korvane Server [version: 1016]\nError: Parsing game entries failed\n"
         "first module\n",
         2},
        // The old image answered the load: it runs on, and the file it came
        // from goes back.
        {"the old version runs", read_file(KORVANE_HOST_STUB_STALE),
         "korvane-host: the new server module [version: 1016] was started but version 1014 runs: it is refused, "
         "the previous library is back in place, starting it\n",
         "first module\nWelcome to Korvane Server [version: 1014]\nInit finished\n", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const std::string first = read_file(KORVANE_HOST_STUB_FIRST);
        write_file("module.so", first);
        write_file("korvanesv.tmp", c.module);
        int code = 0;
        std::string err;
        std::string out = run_host_with(&code, dir.path + "/module.so", &err);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(read_file("module.so"), first);
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
        // It is the version of the installed file that is refused, 1016, also in the row where
        // 1014 was running.
        EXPECT_EQ(read_file("korvanesv.refused").rfind("1016 ", 0), 0u) << read_file("korvanesv.refused");
        EXPECT_FALSE(std::filesystem::exists("korvanesv.trial"));
    }
}

// A new module that says its version and "Init finished" has passed: the
// host says so in one line and keeps the previous library beside it.
TEST(HostRunner, ANewModuleThatStartsIsConfirmedInOneLine) {
    ScratchDir dir;
    write_file("module.so", read_file(KORVANE_HOST_STUB_FIRST));
    write_file("korvanesv.tmp", read_file(KORVANE_HOST_STUB_STARTS));
    int code = 0;
    std::string err;
    std::string out = run_host_with(&code, dir.path + "/module.so", &err);
    EXPECT_EQ(code, 5);
    EXPECT_EQ(out, "first module\nWelcome to Korvane Server [version: 1016]\nInit finished\n");
    // The line end in front of the text shows that another line, the one about the installation,
    // was written before it.
    EXPECT_NE(err.find("\nkorvane-host: the new server module runs [version: 1016]\n"), std::string::npos) << err;
    EXPECT_EQ(read_file("module.so"), read_file(KORVANE_HOST_STUB_STARTS));
    // The previous library stays after success too, while the trial marker is gone, so the next
    // start does not undo the installation.
    EXPECT_EQ(read_file("module.so.previous"), read_file(KORVANE_HOST_STUB_FIRST));
    EXPECT_FALSE(std::filesystem::exists("korvanesv.trial"));
    EXPECT_FALSE(std::filesystem::exists("korvanesv.refused"));
}

// A host that ended while a new module was on trial (a crash before its
// "Init finished") leaves korvanesv.trial: the next host puts the previous
// library back before it loads anything.
TEST(HostRunner, ATrialCutShortIsUndoneAtTheNextStart) {
    ScratchDir dir;
    // The folder is set up as a crash would leave it: the new module in place, the old one beside
    // it as .previous, and the marker naming the version on trial. No korvanesv.tmp exists, so
    // nothing is installed in this run.
    write_file("module.so", read_file(KORVANE_HOST_STUB_SECOND));
    write_file("module.so.previous", read_file(KORVANE_HOST_STUB_FIRST));
    write_file("korvanesv.trial", "1016 - on trial\n");
    int code = 0;
    std::string err;
    std::string out = run_host_with(&code, dir.path + "/module.so", &err);
    EXPECT_EQ(out, "first module\n");
    EXPECT_EQ(read_file("module.so"), read_file(KORVANE_HOST_STUB_FIRST));
    EXPECT_NE(err.find("korvane-host: the new server module [version: 1016] ended the host before its start "
                       "finished: it is refused, the previous library is back in place, starting it\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(read_file("korvanesv.refused").rfind("1016 ", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists("korvanesv.trial"));
}

// A library on another file system than the working directory: the module
// is copied beside the library and renamed over it.
TEST(HostRunner, CodeOneInstallsAcrossFileSystems) {
    ScratchDir dir;
    struct stat here, shm;
    // Different device numbers mean different file systems, between which rename fails. That is
    // what forces the copy, so without a second one the test would prove nothing and is skipped.
    if (stat(".", &here) != 0 || stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    // mkdtemp writes the final name over the six X, so this has to be a writable array and not a
    // pointer to a literal.
    char folder[] = "/dev/shm/korvane-host-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string library = std::string(folder) + "/module.so";
    write_file(library, read_file(KORVANE_HOST_STUB_FIRST));
    std::string second = read_file(KORVANE_HOST_STUB_SECOND);
    write_file("korvanesv.tmp", second);
    int code = 0;
    std::string err;
    std::string out = run_host_with(&code, library, &err);
    EXPECT_EQ(out, "first module\nsecond module\n") << err;
    EXPECT_EQ(code, 5);
    EXPECT_EQ(read_file(library), second);
    EXPECT_NE(access("korvanesv.tmp", F_OK), 0);  // moved into place
    EXPECT_NE(access((library + ".new").c_str(), F_OK), 0);
    remove(library.c_str());
    rmdir(folder);
}

namespace {
std::set<std::string> folder_listing() {
    std::set<std::string> names;
    // Names only: a file created, removed or renamed shows up, a changed content does not. The set
    // makes the order of the directory walk irrelevant.
    for (const auto& e : std::filesystem::recursive_directory_iterator(".")) names.insert(e.path().string());
    return names;
}
}  // namespace

// --check-config reads the file with the server's reader, says every
// problem with its line and what each game would be, and never the password;
// 0 when all is well, 1 when the server would start but something looks
// wrong, 2 when it would not start. It writes nothing, waits for no pipe,
// and runs while another program holds the client port.
TEST(HostRunner, CheckConfigSaysWhatTheServerWouldDo) {
    const std::string module =
        read_file(std::string(KORVANE_SOURCE_DIR) + "/tests/crypto/fixtures/module_base10000000.dll");
    ASSERT_FALSE(module.empty());
    const std::string good =
        "[game]\nrcon 127.0.0.1:27015 s3cretPw\nexternalip 192.0.2.1\nchkpath files\n"
        "chkdll client.dll\nchkmdl player.mdl\nhltvname HLTV Proxy\nbantime_dll 30\n";
    struct Case {
        const char* what;
        // Appended to --check-config; when it is empty the host reads korvanesv.cfg, and cfg is
        // written to whichever file is named.
        std::string args;
        std::string cfg;  // written to korvanesv.cfg when not empty
        int code;
        // Looked for one by one, so their order is not checked. In the long comment row 2 + 253
        // characters fill the 255 a line may hold, so bantime_id 1440 begins exactly where a
        // reader that cut lines there would take up the rest as a new line. With its 15 characters
        // the line is 270 long.
        std::vector<std::string> expected;
    } cases[] = {
        {"good", "", good, 0,
         {"Check: reading korvanesv.cfg (from the folder ",
          "\nBuild: update server " KORVANE_BUILD_UPDATE_HOST ":",
          "Check: status page: off (no status line before the first [game])\n",
          "Check: game section 0 (line 1): rcon 127.0.0.1:27015, password set\n",
          "Check:   externalip 192.0.2.1\n",
          "Check:   ban times in minutes: id 5, dll 30, mdl 5, noclient 1\n",
          "Check:   hltvname HLTV Proxy\n", "Check:   checked files in files:\n",
          "Check:     chkdll client.dll (line 5): checksum 0x",
          "Check:     chkmdl player.mdl (line 6): checksum 0x",
          "Check: the server would start and watch 1 game(s)\n"}},
        {"misspelt", "", good + "bantim_id 5\n", 1,
         {"Config: Unknown variable [bantim_id] on line 9, ignored: did you mean [bantime_id]?\n",
          "Check: the server would start and watch 1 game(s), but 1 line(s) above are not what they seem"}},
        {"password-less", "", "[game]\nrcon 127.0.0.1:19072\nexternalip 192.0.2.1\n", 2,
         {"Error: Rcon password missing on line 2 (write rcon address:port password)\n",
          "Check: game section 0 (line 1): rcon line refused\n",
          "Check: the server would not start: see the Error lines above\n"}},
        {"every problem of every section", "other.cfg",
         good + "chkmdl gone.mdl\nbantime_id abc\nbantime_mdl 0\n[game]\nrcon 127.0.0.1 27016 pw2\n[game]\n"
                "rcon 127.0.0.1:27015 s3cretPw\nexternalip 1\nstatus 300.1.1.1:0\n",
         2,
         {"Check: reading other.cfg",
          "Game: Checksum file files/gone.mdl: No such file or directory\n",
          "Error: chkmdl gone.mdl on line 9 cannot be used\n",
          "Error: Value of [bantime_id] on line 10 is not a number of minutes: [abc]\n",
          "Error: You are not allowed to ban someone forever in this beta ([bantime_mdl] on line 11)\n",
          "Error: Exeternalip entry not found in game section 1, which begins on line 12\n",
          "rcon 127.0.0.1:27015 is already watched by an earlier section, this one would be skipped\n",
          "Config: The status line on line 17 is inside a [game] section and is ignored",
          "Check: the server would not start: see the Error lines above\n"}},
        {"no file", "nothere.cfg", "", 2, {"Error: Cannot open nothere.cfg: No such file or directory\n"}},
        {"a named pipe", "fifo.cfg", "", 2,
         {"Error: Cannot open fifo.cfg: a named pipe (FIFO), not a regular file\n"}},
        {"a device", "/dev/zero", "", 2, {"Error: Cannot open /dev/zero: a device, not a regular file\n"}},
        {"a folder", "files", "", 2, {"Error: Cannot open files: a folder, not a file\n"}},
        {"status line, no sections", "", "status 127.0.0.1:8080\n", 2,
         {"Config: Parsing variable [status] with parameter [127.0.0.1:8080] on line 1\n",
          "Error: no [game] section in korvanesv.cfg", "Check: status page on http://127.0.0.1:8080/\n",
          "Check: the server would not start"}},
        {"empty file", "", "\n", 2, {"Error: no [game] section in korvanesv.cfg"}},
        {"bad status line", "", "status localhost\n[game]\n", 2,
         {"Error: Bad status line on line 1 [status localhost]: expected ADDRESS:PORT",
          "Check: the server would not start: see the Error lines above\n"}},
        {"byte-order mark, [GAME], blanks", "", "\xEF\xBB\xBF  [GAME] \r\n" + good.substr(7), 0,
         {"Check: game section 0 (line 1): rcon 127.0.0.1:27015, password set\n",
          "Check: the server would start and watch 1 game(s)\n"}},
        {"long comment with a variable in its tail", "", "; " + std::string(253, '-') + "bantime_id 1440\n" + good, 2,
         {"Error: Line 1 is 270 characters long, over the 255 a line may hold",
          "Check: the server would not start"}},
        {"trailing junk in a port", "", "[game]\nrcon 127.0.0.1:27015x s3cretPw\nexternalip 192.0.2.1\n", 2,
         {"Error: Rcon port on line 2 is not a number from 1 to 65535\n"}},
        {"a tab after rcon", "", "[game]\nrcon\t127.0.0.1:27015 s3cretPw\nexternalip 192.0.2.1\n", 2,
         {"Config: [rcon] on line 2 is followed by a tab, but only a space ends a variable's name",
          "Error: Rcon parameter not found in game section 0"}},
        {"addresses that lead nowhere", "",
         "[game]\nrcon 300.1.1.1:27015 s3cretPw\nexternalip 192.0.2.1\n"
         "[game]\nrcon not-an-address.invalid:27015 s3cretPw\nexternalip not-an-address.invalid\n",
         1,
         {"Warning: rcon address 300.1.1.1 on line 2 is no valid IPv4 address",
          "Warning: rcon address not-an-address.invalid on line 5 resolves to no IPv4 address here",
          "Warning: externalip not-an-address.invalid on line 6 is neither a dotted IPv4 address",
          "Check: the server would start and watch 2 game(s), but 3 line(s) above"}},
        {"one game under two names", "",
         good + "[game]\nrcon localhost:27015 s3cretPw\nexternalip 192.0.2.1\n", 1,
         {"Warning: game section 1 (line 9): rcon localhost:27015 is the game server of game section 0 "
          "(127.0.0.1:27015), both 127.0.0.1:27015: it would be watched twice",
          "Check: the server would start and watch 2 game(s), but 1 line(s)"}},
        {"the example's password, a page for every machine", "",
         "status 0.0.0.0:27061\n[game]\nrcon 127.0.0.1:27015 changeme\nexternalip 192.0.2.1\n", 1,
         {"Warning: the rcon password on line 3 is the example file's",
          "Warning: the status page on 0.0.0.0 can be reached from other machines",
          "but 2 line(s) above"}},
        {"a password with a blank", "", "[game]\nrcon 127.0.0.1:27015 my s3cretPw\nexternalip 192.0.2.1\n", 1,
         {"Config: Rcon line 2 has 1 more word(s) after the password, ignored"}},
        {"the example file", "korvanesv.cfg.example", "", 1,
         {"Check:   name Main server\n", "Warning: the rcon password on line "}},
    };
    for (const Case& k : cases) {
        ScratchDir dir;
        mkdir("files", 0755);
        write_file("files/client.dll", module);
        write_file("files/player.mdl", std::string(300, 'm'));
        if (!k.cfg.empty()) write_file(k.args.empty() ? "korvanesv.cfg" : k.args, k.cfg);
        // Present for each row, though one names it. It has no writer, so a check that opened it
        // for reading would hang.
        mkfifo("fifo.cfg", 0600);
        if (k.args == "korvanesv.cfg.example")
            write_file(k.args, read_file(std::string(KORVANE_SOURCE_DIR) + "/korvanesv.cfg.example"));
        const std::set<std::string> before = folder_listing();
        // The client port taken by someone else changes nothing.
        int listen_error = 0;
        // If this fails because the port is in use already, the aim is met all the same, so the
        // result is not asserted. Only a socket really opened is closed below.
        SocketHandle busy = tcp_listen(KORVANE_BUILD_CLIENT_PORT, 1, &listen_error);
        int code = -1;
        std::string err;
        std::string out = run_host_with(&code, "--check-config " + k.args, &err);
        if (busy != INVALID_SOCKET_HANDLE) net_close(busy);
        EXPECT_EQ(code, k.code) << k.what << "\n" << out << err;
        for (const std::string& e : k.expected) EXPECT_NE(out.find(e), std::string::npos) << k.what << ": " << e << "\n" << out;
        EXPECT_EQ(out.find("s3cretPw"), std::string::npos) << k.what;
        EXPECT_EQ(out.find("pw2"), std::string::npos) << k.what;
        EXPECT_EQ(out.find("Network: "), std::string::npos) << k.what;
        EXPECT_EQ(out.find("Welcome"), std::string::npos) << k.what;  // the server does not run
        EXPECT_EQ(folder_listing(), before) << k.what;
    }
}

// Under the journal every line carries its priority; a SIGHUP is ignored
// with a line; SIGTERM and SIGINT end the host with a last line and code 0.
TEST(HostRunner, SignalsAndJournalPriorities) {
    struct Case {
        int signal;
        bool journal;
        // The numbers in the journal row are syslog priorities: 3 for errors, 4 for warnings, 6
        // for information. Each line carries its own, because the journal reads the prefix line by
        // line.
        const char* out;
        const char* last;
    } cases[] = {
        {SIGTERM, true,
         "<3>Error: Parsing game entries failed\n<4>Client: Game full, client refused [wonId: 1 userId: 2]\n"
         "<6>Init finished\n<6>two\n<6>lines\n",
         "<6>korvane-host: stopping on SIGTERM\n"},
        {SIGINT, false,
         "Error: Parsing game entries failed\nClient: Game full, client refused [wonId: 1 userId: 2]\n"
         "Init finished\ntwo\nlines\n",
         "korvane-host: stopping on SIGINT\n"},
    };
    for (const Case& k : cases) {
        ScratchDir dir;
        // The file must exist before the host starts, because its device and inode numbers go into
        // JOURNAL_STREAM.
        write_file("out.txt", "");
        struct stat st;
        ASSERT_EQ(stat("out.txt", &st), 0);
        // The stream systemd names is the one standard output really is; a
        // variable left over from a parent names another and is not heeded.
        std::string stream = k.journal ? std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) : "1:1";
        // popen returns no process id, and this test has to signal the host while it runs, hence
        // the process helper with both outputs in files.
        HostProcess p;
        ASSERT_TRUE(host_process_start(&p, {KORVANE_HOST_PATH, KORVANE_HOST_STUB_WAITS},
                                       {"JOURNAL_STREAM=" + stream}, "out.txt", "err.txt"));
        // Waits up to 500 times 10 ms, about 5 seconds, for the last line the stub prints, so the
        // signals reach a host that is up and whose output is complete.
        for (int i = 0; i < 500 && read_file("out.txt").find("lines\n") == std::string::npos; i++) usleep(10000);
        ASSERT_EQ(kill(p.pid, SIGHUP), 0);
        // The SIGHUP line has to be written before the next signal is sent, or the last line of
        // err.txt could be a different one.
        for (int i = 0; i < 500 && read_file("err.txt").find("SIGHUP") == std::string::npos; i++) usleep(10000);
        EXPECT_EQ(waitpid(p.pid, nullptr, WNOHANG), 0) << "SIGHUP ended the host";
        ASSERT_EQ(kill(p.pid, k.signal), 0);
        EXPECT_EQ(host_process_wait(&p, 10000), 0);
        EXPECT_EQ(read_file("out.txt"), k.out);
        std::string err = read_file("err.txt");
        EXPECT_NE(err.find("korvane-host: SIGHUP ignored (korvanesv.cfg is read only at startup"), std::string::npos)
            << err;
        EXPECT_EQ(err.find("<4>korvane-host: SIGHUP ignored") != std::string::npos, k.journal) << err;
        // Without this guard the subtraction below would wrap for a short text. The substr then
        // compares the end of the file, so nothing may follow the stopping line.
        ASSERT_GE(err.size(), strlen(k.last));
        EXPECT_EQ(err.substr(err.size() - strlen(k.last)), k.last) << err;
    }
}
