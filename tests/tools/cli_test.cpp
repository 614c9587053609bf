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
    const char* output;  // as --help names it
};

const Program programs[] = {
    {"statuscodes-writer", STATUSCODES_WRITER_PATH, "../cfg/default_http_status_codes.xml"},
    {"httpconfig-writer", HTTPCONFIG_WRITER_PATH, "../cfg/default_http_config.xml"},
    {"hostconfig-writer", HOSTCONFIG_WRITER_PATH, "../cfg/hosts/default_host.xml"},
};

struct Outcome {
    std::string out, err;
    int status;
    std::vector<std::string> tree;  // every path in the tree afterwards
};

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
    const std::string err_path = root / "stderr";
    const ChildResult child = run_in_child([&] {
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int in = open("/dev/null", O_RDONLY);
        if (err < 0 || in < 0 || dup2(err, 2) < 0 || dup2(in, 0) < 0) return 126;
        if (stdout_path != nullptr) {
            const int out = open(stdout_path, O_WRONLY);
            if (out < 0 || dup2(out, 1) < 0) return 126;
        }
        if (chdir((root / "tree/bin").c_str()) != 0) return 126;
        std::vector<char*> argv{const_cast<char*>(p.path)};
        for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(p.path, argv.data());
        return 127;
    });
    Outcome result{child.output, read_all(err_path), child.status, {}};
    for (const auto& entry : fs::recursive_directory_iterator(root / "tree"))
        result.tree.push_back(fs::relative(entry.path(), root / "tree").string());
    std::sort(result.tree.begin(), result.tree.end());
    fs::remove_all(root);
    return result;
}

const std::vector<std::string> untouched_tree{"bin", "cfg", "cfg/hosts"};

TEST(CommandLine, HelpTellsTheFileAndTheExitStatuses) {
    for (const Program& p : programs) {
        SCOPED_TRACE(p.name);
        const Outcome r = run(p, {"--help"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.tree, untouched_tree);
        EXPECT_EQ(r.out.rfind(std::string("Usage: ") + p.name + " [--help | --version]\n", 0), 0u) << r.out;
        EXPECT_NE(r.out.find(std::string("\n  ") + p.output + "\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Exit status:\n"
                             "  0  the file was written\n"
                             "  1  the file could not be written; the reason is on standard error\n"
                             "  2  usage error; nothing is written\n"),
                  std::string::npos)
            << r.out;
    }
}

TEST(CommandLine, VersionIsTheBuildVersion) {
    EXPECT_STRNE(cli_version, "");
    for (const Program& p : programs) {
        SCOPED_TRACE(p.name);
        const Outcome r = run(p, {"--version"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string(p.name) + " " + cli_version + "\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.tree, untouched_tree);
    }
}

// Anything but one --help or --version: the usage on standard error, status
// 2, no console line and no file.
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
        {{"--help", "--version"}, "takes at most one argument"},
        {{"--version", "extra"}, "takes at most one argument"},
    };
    for (const Program& p : programs) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(p.name) + " " + c.message);
            const Outcome r = run(p, c.arguments);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.tree, untouched_tree);
            EXPECT_EQ(r.err, std::string(p.name) + ": " + c.message + "\n" + "Usage: " + p.name +
                                 " [--help | --version]\n" + "Try '" + p.name +
                                 " --help' for more information.\n");
        }
    }
}

TEST(CommandLine, CheckerVersionIsTheBuildVersion) {
    const Program checker{"config-check", CONFIG_CHECK_PATH, nullptr};
    const Outcome r = run(checker, {"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("config-check ") + cli_version + "\n");
    EXPECT_EQ(r.err, "");
}

// Help and version are all these runs produce: losing them is a failure.
TEST(CommandLine, UnwritableStandardOutputIsAFailure) {
    const Program checker{"config-check", CONFIG_CHECK_PATH, nullptr};
    for (const Program& p : {programs[0], checker}) {
        for (const char* argument : {"--help", "--version"}) {
            SCOPED_TRACE(std::string(p.name) + " " + argument);
            const Outcome r = run(p, {argument}, "/dev/full");
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, std::string(p.name) + ": cannot write to standard output: No space left on device\n");
        }
    }
}

}  // namespace
