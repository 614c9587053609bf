// The writers' command line as users meet it: --help, --version and wrong
// arguments, each run as a process in a fresh tree that holds every target
// directory, so that a program which did its work anyway would leave a file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "tools/common/cli.h"

namespace {

namespace fs = std::filesystem;

struct Program {
    const char* name;
    const char* path;
    // Null for config-check and varoka-config, which are run only by tests that never read this
    // field.
    const char* output;  // as --help names it
};

// The outputs are relative to the working directory: from tree/bin,
// "../cfg/hosts/default_host.xml" lands in tree/cfg/hosts, which is why run creates that
// directory.
const Program programs[] = {
    {"statuscodes-writer", STATUSCODES_WRITER_PATH, "../cfg/default_http_status_codes.xml"},
    {"httpconfig-writer", HTTPCONFIG_WRITER_PATH, "../cfg/default_http_config.xml"},
    {"hostconfig-writer", HOSTCONFIG_WRITER_PATH, "../cfg/hosts/default_host.xml"},
};

// The status is that of ChildResult, so -1 means the program did not exit normally; run itself
// adds 126 and 127 for a child that never became the program.
struct Outcome {
    std::string out, err;
    int status;
    std::vector<std::string> tree;  // every path in the tree afterwards
};

// A file that cannot be opened reads as an empty string, so a child that failed before creating
// its standard error file shows up by its status, not here.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Runs the program in tmp/bin with tmp/cfg/hosts present; standard output
// goes to `stdout_path` when one is given, else it is captured.
Outcome run(const Program& p, const std::vector<std::string>& arguments, const char* stdout_path = nullptr) {
    char pattern[] = "/tmp/cli_test.XXXXXX";
    const fs::path root = mkdtemp(pattern);
    fs::create_directories(root / "tree/bin");
    fs::create_directories(root / "tree/cfg/hosts");
    // Kept beside "tree", not inside it, so the captured errors never appear in the listing of
    // what the program left behind.
    const std::string err_path = root / "stderr";
    const ChildResult child = run_in_child([&] {
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Standard input is at its end from the start, so a program that tried to read it would
        // not wait for a terminal.
        const int in = open("/dev/null", O_RDONLY);
        if (err < 0 || in < 0 || dup2(err, 2) < 0 || dup2(in, 0) < 0) return 126;
        if (stdout_path != nullptr) {
            // Opened without O_CREAT, so the path must already exist. The descriptor replaces the
            // captured one, and Outcome::out then stays empty.
            const int out = open(stdout_path, O_WRONLY);
            if (out < 0 || dup2(out, 1) < 0) return 126;
        }
        // The program is executed after this change of directory, so its path must not be relative
        // to the directory the tests were started in.
        if (chdir((root / "tree/bin").c_str()) != 0) return 126;
        // execv wants pointers to non-const characters but does not write to them, so the casts
        // are harmless; the strings outlive the call because the parent's copies were duplicated
        // by the fork. The list must end with a null pointer.
        std::vector<char*> argv{const_cast<char*>(p.path)};
        for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(p.path, argv.data());
        // Reached only when execv fails. Like 126 above, it lies outside the statuses 0 to 2 that
        // the tests expect, so a broken setup cannot pass for a result.
        return 127;
    });
    Outcome result{child.output, read_all(err_path), child.status, {}};
    for (const auto& entry : fs::recursive_directory_iterator(root / "tree"))
        result.tree.push_back(fs::relative(entry.path(), root / "tree").string());
    // Directory iteration has no defined order; sorting lets the tests compare the tree with a
    // fixed list.
    std::sort(result.tree.begin(), result.tree.end());
    fs::remove_all(root);
    return result;
}

// Must stay in sorted order, since it is compared element by element with the sorted listing.
const std::vector<std::string> untouched_tree{"bin", "cfg", "cfg/hosts"};

// The second line is indented by seven spaces, the width of "Usage: ", so both program names line
// up.
std::string usage(const Program& p) {
    return std::string("Usage: ") + p.name +
           " [-o FILE | --output=FILE] [--declare=UTF-16|UTF-8] [--]\n       " + p.name +
           " --help | --version\n";
}

TEST(CommandLine, HelpTellsTheFileAndTheExitStatuses) {
    for (const Program& p : programs) {
        SCOPED_TRACE(p.name);
        const Outcome r = run(p, {"--help"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.tree, untouched_tree);
        // Searching backwards from position 0 can match only there, so this asks whether the help
        // begins with the usage text.
        EXPECT_EQ(r.out.rfind(usage(p), 0), 0u) << r.out;
        EXPECT_NE(r.out.find("  -o FILE, --output=FILE\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("  --declare=UTF-16, --declare=UTF-8\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("  --         end of the options\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(std::string("\n  ") + p.output + "\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Exit status:\n"
                             "  0  the file was written\n"
                             "  1  the file could not be written; the reason is on standard error\n"
                             "  2  usage error; nothing is written\n"),
                  std::string::npos)
            << r.out;
    }
}

// What every program's --version prints: the project's version as CMake
// has it, and LICENSE's copyright line with the licence.
std::string version_text(const char* name) {
    std::ifstream license(VAROKA_LICENSE_FILE);
    std::string line, holder;
    while (std::getline(license, line))
        if (line.rfind("Copyright (c) ", 0) == 0) holder = line.substr(14);
    EXPECT_NE(holder, "") << "no copyright line in " << VAROKA_LICENSE_FILE;
    return std::string(name) + " " + VAROKA_PROJECT_VERSION + "\nCopyright (C) " + holder +
           "\nLicense MIT: you are free to use, change and redistribute it.\n"
           "There is NO WARRANTY, to the extent permitted by law.\n";
}

TEST(CommandLine, VersionIsTheProjectVersionWithCopyrightAndLicence) {
    std::vector<Program> all(std::begin(programs), std::end(programs));
    all.push_back({"config-check", CONFIG_CHECK_PATH, nullptr});
    all.push_back({"varoka-config", VAROKA_CONFIG_PATH, nullptr});
    for (const Program& p : all) {
        SCOPED_TRACE(p.name);
        const Outcome r = run(p, {"--version"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, version_text(p.name));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.tree, untouched_tree);
    }
}

// Anything but one --help or --version, or one output option with its
// file: the usage on standard error, status 2, no console line and no file.
TEST(CommandLine, OtherArgumentsAreUsageErrors) {
    struct Case {
        std::vector<std::string> arguments;
        const char* message;
    };
    const Case cases[] = {
        {{"--bogus"}, "unknown argument '--bogus'"},
        {{"-h"}, "unknown argument '-h'"},
        {{""}, "unknown argument ''"},
        {{"--help=x"}, "unknown argument '--help=x'"},
        {{"--outputx"}, "unknown argument '--outputx'"},
        {{"-o", "x", "extra"}, "unknown argument 'extra'"},
        {{"--help", "--version"}, "'--help' takes no other argument"},
        {{"--version", "extra"}, "'--version' takes no other argument"},
        {{"-o", "x", "--help"}, "'--help' takes no other argument"},
        {{"-o"}, "option '-o' needs a file name"},
        {{"--output"}, "option '--output' needs a file name"},
        {{"--output="}, "option '--output' needs a file name"},
        {{"-o", ""}, "option '-o' needs a file name"},
        {{"-o", "a", "--output=b"}, "only one output file may be given"},
        {{"--declare"}, "option '--declare' takes UTF-16 or UTF-8"},
        {{"--declare="}, "option '--declare' takes UTF-16 or UTF-8"},
        {{"--declare=latin1"}, "option '--declare' takes UTF-16 or UTF-8"},
        {{"--declare", "UTF8"}, "option '--declare' takes UTF-16 or UTF-8"},
        {{"--declare=UTF-8", "--declare=UTF-16"}, "only one declaration may be given"},
        {{"--declare=UTF-8", "--declare=UTF-8"}, "only one declaration may be given"},
        {{"--declarex=UTF-8"}, "unknown argument '--declarex=UTF-8'"},
        // "--" ends the options, and a writer takes no operand.
        {{"--", "x"}, "unexpected operand 'x'"},
        {{"--", "--help"}, "unexpected operand '--help'"},
        {{"-o", "x", "--", "-o", "y"}, "unexpected operand '-o'"},
        {{"--", "--"}, "unexpected operand '--'"},
    };
    for (const Program& p : programs) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(p.name) + " " + c.message);
            // Cases such as "-o x extra" name a usable file before the mistake. The untouched tree
            // shows that the whole command line is judged before anything is written: a premature
            // write would leave bin/x.
            const Outcome r = run(p, c.arguments);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.tree, untouched_tree);
            EXPECT_EQ(r.err, std::string(p.name) + ": " + c.message + "\n" + usage(p) + "Try '" +
                                 p.name + " --help' for more information.\n");
        }
    }
}

// The value of -o is taken as getopt takes it: the next argument, whatever
// it looks like.
TEST(CommandLine, OutputValueIsTheNextArgumentWhateverItIs) {
    const Outcome r = run(programs[1], {"-o", "--help"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The name is relative, so the file appears in bin, the working directory. The cfg directory
    // stays empty of files, which shows that -o replaces the default target instead of adding to
    // it.
    EXPECT_EQ(r.tree, std::vector<std::string>({"bin", "bin/--help", "cfg", "cfg/hosts"}));
}

TEST(CommandLine, Utf8CharactersAreWellFormedOnly) {
    struct Case {
        const char* bytes;
        int32_t length;
    };
    // The length counts bytes of the first character, and 0 covers both an empty string and a
    // malformed sequence. For example, c3 a9 is U+00E9 and gives 2, while c3 followed by "(" gives
    // 0 because the second byte is no continuation byte.
    const Case cases[] = {
        {"a", 1},          {"\xc3\xa9", 2},        {"\xe2\x82\xac", 3},   {"\xf0\x9f\x98\x80", 4},
        {"\xf4\x8f\xbf\xbf", 4},  // U+10FFFF
        {"", 0},           {"\x80", 0},            {"\xc3", 0},            {"\xc3(", 0},
        {"\xc0\xaf", 0},    // overlong '/'
        {"\xe0\x80\xaf", 0}, {"\xed\xa0\x80", 0},   // a surrogate
        {"\xf4\x90\x80\x80", 0},  // beyond U+10FFFF
        {"\xff", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
        EXPECT_EQ(cli_utf8_character(c.bytes), c.length);
    }
    // The whole string has to be well formed: a lead byte cut off at the end spoils the valid text
    // before it.
    EXPECT_TRUE(cli_is_utf8("h\xc3\xa9llo \xe2\x82\xac"));
    EXPECT_FALSE(cli_is_utf8("ok\xc3"));
}

// Help and version are all these runs produce: losing them is a failure.
TEST(CommandLine, UnwritableStandardOutputIsAFailure) {
    const Program checker{"config-check", CONFIG_CHECK_PATH, nullptr};
    for (const Program& p : {programs[0], checker}) {
        for (const char* argument : {"--help", "--version"}) {
            SCOPED_TRACE(std::string(p.name) + " " + argument);
            // /dev/full opens normally and refuses every write with ENOSPC. Buffered output may
            // meet that error only when it is flushed, so a program that ignores the result of its
            // last flush would wrongly exit with 0.
            const Outcome r = run(p, {argument}, "/dev/full");
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, std::string(p.name) + ": cannot write to standard output: No space left on device\n");
        }
    }
}

}  // namespace
