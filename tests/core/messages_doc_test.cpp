// docs/messages.md documents every text the server logs: each format
// literal handed to log_message anywhere in src/ must appear in it, in
// backticks, without its trailing line end. The scan reads call sites, not
// the declaration, so it does not care which header declares log_message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct LogFormat {
    std::string where;  // file:line of the call
    std::string text;   // the literal as spelled in the source, adjacent pieces joined
    std::string problem;  // set when the format is not a plain literal
};

std::string read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Blanks out comments (keeping line ends), leaving string and character
// literals alone, so that "http://" in a literal is not a comment.
std::string strip_comments(const std::string& src) {
    std::string out = src;
    size_t i = 0;
    while (i < out.size()) {
        char c = out[i];
        if (c == '"' || c == '\'') {
            for (i++; i < out.size() && out[i] != c; i++)
                if (out[i] == '\\') i++;
            i++;
        } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '/') {
            while (i < out.size() && out[i] != '\n') out[i++] = ' ';
        } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '*') {
            size_t end = out.find("*/", i + 2);
            end = end == std::string::npos ? out.size() : end + 2;
            for (; i < end; i++)
                if (out[i] != '\n') out[i] = ' ';
        } else {
            i++;
        }
    }
    return out;
}

bool ident_char(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; }

void skip_space(const std::string& s, size_t* i) {
    while (*i < s.size() && isspace(static_cast<unsigned char>(s[*i]))) (*i)++;
}

void scan_file(const std::filesystem::path& path, const std::string& shown, std::vector<LogFormat>* out) {
    const std::string src = strip_comments(read_whole(path));
    const std::string name = "log_message";
    for (size_t at = src.find(name); at != std::string::npos; at = src.find(name, at + 1)) {
        if (at > 0 && ident_char(src[at - 1])) continue;
        size_t i = at + name.size();
        if (i < src.size() && ident_char(src[i])) continue;
        skip_space(src, &i);
        if (i >= src.size() || src[i] != '(') continue;
        i++;
        skip_space(src, &i);
        LogFormat f;
        f.where = shown + ":" + std::to_string(1 + std::count(src.begin(), src.begin() + at, '\n'));
        if (src[i] != '"') {
            // The declaration and the definition name a parameter here.
            size_t back = at;
            while (back > 0 && isspace(static_cast<unsigned char>(src[back - 1]))) back--;
            if (back >= 4 && src.compare(back - 4, 4, "void") == 0) continue;
            f.problem = "format is not a string literal";
            out->push_back(f);
            continue;
        }
        while (i < src.size() && src[i] == '"') {
            size_t j = i + 1;
            for (; j < src.size() && src[j] != '"'; j++)
                if (src[j] == '\\') j++;
            f.text += src.substr(i + 1, j - i - 1);
            i = j + 1;
            skip_space(src, &i);
        }
        if (i >= src.size() || (src[i] != ',' && src[i] != ')'))
            f.problem = "format is not one plain literal (a macro between its pieces?)";
        out->push_back(f);
    }
}

std::vector<LogFormat> scan_sources() {
    std::vector<LogFormat> formats;
    const std::filesystem::path root = std::filesystem::path(KORVANE_SOURCE_DIR) / "src";
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        const std::string ext = e.path().extension().string();
        if (e.is_regular_file() && (ext == ".cpp" || ext == ".h" || ext == ".c")) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& p : files)
        scan_file(p, std::filesystem::relative(p, KORVANE_SOURCE_DIR).string(), &formats);
    return formats;
}

}  // namespace

TEST(MessagesDoc, EveryLogFormatInTheSourcesIsDocumented) {
    const std::string doc = read_whole(std::filesystem::path(KORVANE_SOURCE_DIR) / "docs/messages.md");
    ASSERT_FALSE(doc.empty()) << "docs/messages.md is missing";
    std::vector<LogFormat> formats = scan_sources();

    bool saw_welcome = false;
    std::string missing, problems;
    for (LogFormat& f : formats) {
        if (!f.problem.empty()) {
            problems += "  " + f.where + ": " + f.problem + "\n";
            continue;
        }
        std::string text = f.text;
        if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\\n") == 0) text.resize(text.size() - 2);
        // A bare "%s" passes an announcement through; the announcements are
        // documented by their own formats.
        if (text == "%s") continue;
        if (text == "Welcome to Korvane Server [version: %d]") saw_welcome = true;
        if (doc.find("`" + text + "`") == std::string::npos && missing.find("`" + text + "`\n") == std::string::npos)
            missing += "  `" + text + "`\n";
    }
    EXPECT_TRUE(saw_welcome) << "the scan found no log_message call with the welcome line";
    EXPECT_EQ(problems, "") << "log_message calls whose format the scan cannot read:\n" << problems;
    EXPECT_EQ(missing, "") << "texts logged in src/ but missing from docs/messages.md (add each, "
                              "with when it appears and what the administrator should do):\n"
                           << missing;
}

// Every page of docs/ ships: in the Debian package's documentation and in
// the Windows zip, so that the README's links lead somewhere for those who
// install rather than build.
TEST(MessagesDoc, EveryDocsPageIsPackaged) {
    const std::filesystem::path root(KORVANE_SOURCE_DIR);
    const std::string deb = read_whole(root / "cmake/packaging.cmake");
    const std::string zip = read_whole(root / "scripts/package.sh");
    ASSERT_FALSE(deb.empty());
    ASSERT_FALSE(zip.empty());
    int pages = 0;
    for (const auto& e : std::filesystem::directory_iterator(root / "docs")) {
        if (e.path().extension() != ".md") continue;
        pages++;
        const std::string name = "docs/" + e.path().filename().string();
        EXPECT_NE(deb.find(name), std::string::npos) << name << " is not installed by cmake/packaging.cmake";
        EXPECT_NE(zip.find(name), std::string::npos) << name << " is not in the Windows zip of scripts/package.sh";
    }
    EXPECT_GE(pages, 3);
}
