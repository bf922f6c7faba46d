// Helpers shared by the test programs.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace kvtest {

// A fresh folder below $TMPDIR (or /tmp), removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string& name) const;

private:
    std::string path_;
};

// Sets (or, with unset, removes) an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const std::string& name, const std::string& value);
    ScopedEnv(const std::string& name, std::nullptr_t);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool FileExists(const std::string& path);
void RemoveTree(const std::string& path);
// The lines of a file (each ended by a line feed) once it holds at least n of
// them, waiting with WaitFor; what it holds when the wait ends without.
std::vector<std::string> WaitForLines(const std::string& path, size_t n);

// Runs a shell command; returns its exit status (-1 when it could not run) and,
// when out is given, what it wrote to standard output.
int RunCommand(const std::string& command, std::string* out = nullptr);
// Single-quotes a text for the shell.
std::string ShellQuote(const std::string& text);

std::string FixturePath(const std::string& relative);
std::string PeersPath(const std::string& relative);
std::string Python();

bool IsRoot();

// Permission cases of a test run as root meet the modes as nobody (uid and
// gid 65534): root reads and writes past them. The checkout may be root's
// alone, so whatever such a child needs of it (fixtures, peers) it reads, or
// copies into a folder that it then hands to nobody, before it drops root.
constexpr uid_t kNobody = 65534;
// Drops root for nobody: no supplementary groups, then the gid, then the uid.
// True when this process runs as nobody now. For a child process alone: there
// is no way back.
bool DropRootForNobody();
// Gives the folder, with everything in it, to nobody, then drops root as
// DropRootForNobody does. True when both were done.
bool HandToNobodyAndDropRoot(const std::string& folder);
// Runs check in a child process that has dropped root for nobody; the child's
// exit status (check's answer; 100 when root could not be dropped, 101 when
// check threw, -1 when the child did not end by itself).
int RunAsNobody(const std::function<int()>& check);
// True when nobody may search the folder and every one above it, so that a
// folder of the test's there can be handed to nobody ($TMPDIR may be root's
// alone). Needs root.
bool NobodyCanReach(const std::string& folder);

// The text with every "\n" turned into "\r\n".
std::string ToCrlf(const std::string& text);

// Standard base64 (no line breaks), through OpenSSL.
std::string Base64Encode(const std::string& data);

// A child process with its standard output readable line by line; killed
// (SIGTERM, then SIGKILL) and reaped when the object goes.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv,
                          const std::vector<std::string>& extraEnv = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Next line of the child's standard output without its newline; false on
    // end of output or when timeoutMs passes first.
    bool ReadLine(std::string& line, int timeoutMs = 60000);
    pid_t pid() const { return pid_; }
    // Waits for the child to end; its exit status, or -1.
    int Wait();
    void Kill();

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
    bool reaped_ = false;
};

}  // namespace kvtest
