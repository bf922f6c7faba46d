// A parsed Unix path and the special folders of the user and the process.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace dorvel {
namespace common {

class Path {
public:
    // The empty relative path.
    Path();
    // Parses text; with isDir set a file name is moved to the end of the folders.
    Path(const char* path, bool isDir = false);
    Path(const std::string& path, bool isDir = false);
    Path(const Path& other);
    Path& operator=(const Path& other);

    Path& Assign(const char* path, bool isDir = false);
    Path& Assign(const std::string& path, bool isDir = false);
    Path& Assign(const Path& other);
    void Clear();

    // Appends one folder name: "" and "." change nothing; ".." removes the last
    // folder (unless that is ".."), is appended on a relative path and ignored on
    // an absolute one. Other names are taken as they are.
    void PushDirectory(const std::string& dir);
    // Pushes the folders of a relative path; an absolute one throws
    // RuntimeException. Texts are parsed as folders first.
    void PushDirectories(const Path& path);
    void PushDirectories(const char* path);
    void PushDirectories(const std::string& path);
    void PopDirectory();
    void PopFrontDirectory();
    std::size_t Depth() const { return dirs_.size(); }

    // A file name becomes the last folder.
    Path& MakeDirectory();
    // The last folder becomes the file name, when there is no file name.
    Path& MakeFile();
    // The folder that holds what the path names.
    Path& MakeParent();

    void SetFileName(const std::string& name) { name_ = name; }
    const std::string& GetFileName() const { return name_; }
    std::string GetExtension() const;
    std::string GetBaseName() const;
    void SetExtension(const std::string& ext);
    void SetBaseName(const std::string& base);

    std::string ToString() const;
    std::string BuildUnix() const;

    const std::string& get_device() const { return device_; }
    const std::vector<std::string>& get_directories() const { return dirs_; }
    bool is_absolute() const { return absolute_; }

    // Special folders as text; they never throw.
    static std::string Temp();         // $TMPDIR, or "/tmp"
    static std::string UserAppData();  // the user's application-data folder, created when missing
    static std::string Current();      // the working folder
    static std::string Home();         // $HOME
    static std::string Documents();    // the user's documents folder, created when missing
    static std::string ExePath();      // the running executable

private:
    void ParseUnix(const std::string& path, bool expandHome);

    std::string node_;
    std::string device_;
    std::string name_;
    std::vector<std::string> dirs_;
    bool absolute_ = false;
};

}  // namespace common
}  // namespace dorvel
