/*
 * Starts a Python script from the oracles directory beside this header and talks to it over two
 * pipes, one to its standard input and one from its standard output. The constructor spawns the
 * child, Command writes a line and returns the next line read, and the destructor closes both
 * pipes before it ends and reaps the child. Failures come back as answers that begin with "error".
 */
#pragma once

// A Python script of oracles/ run as a child process that answers one line per command line.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char **environ;

namespace test_support {

class PythonPeerProcess {
public:
    PythonPeerProcess(const std::string &scriptName, const std::vector<std::string> &arguments) {
        const std::string script = (std::filesystem::path(__FILE__).parent_path() / "oracles" / scriptName).string();
        int in[2], out[2];
        // Close-on-exec keeps these descriptors out of the new program; the copies made below as 0
        // and 1 do not carry the flag.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<const char *> argv{"python3", script.c_str()};
        for (const std::string &argument : arguments)
            argv.push_back(argument.c_str());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "python3", &actions, nullptr, const_cast<char **>(argv.data()), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // If the parent kept out[1] open, ReadLine would not see end of file when the script
        // exits.
        close(in[0]);
        close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
    }
    ~PythonPeerProcess() {
        close(toChild_);
        close(fromChild_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status;
            waitpid(pid_, &status, 0);
        }
    }
    PythonPeerProcess(const PythonPeerProcess &) = delete;
    PythonPeerProcess &operator=(const PythonPeerProcess &) = delete;

    std::string Command(const std::string &line) {
        const std::string text = line + "\n";
        if (write(toChild_, text.data(), text.size()) != ssize_t(text.size()))
            return "error write";
        return ReadLine();
    }
    // The next line without its newline; the script may speak first (e.g. "ready").
    std::string ReadLine() {
        std::string answer;
        for (;;) {
            // The 20 seconds apply to one byte, not to the whole line; a partial line is dropped
            // on timeout or end of file.
            pollfd entry{fromChild_, POLLIN, 0};
            char c;
            if (poll(&entry, 1, 20000) <= 0 || read(fromChild_, &c, 1) != 1)
                return "error no answer";
            if (c == '\n')
                return answer;
            answer += c;
        }
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
};

}  // namespace test_support
