// The pieces of the update offer that do not need a running core: the version
// comparison, the private folder that receives the update package, the check
// of an installer package's detached signature, and the start of the installer.
// SendStep::CheckVersion puts them together.
//
// Threads: everything here runs on the worker thread of the send run and keeps
// no state between calls; StartInstaller leaves a detached thread that reaps the
// installer when it ends.
#pragma once

#include <sys/types.h>

#include <string>

#include "foundation/Handles.h"

namespace dorvel {
namespace kolvan {

// Option keys: the signer certificate (PEM) that an update package must be
// signed with, and the program that opens a verified package.
inline constexpr char kOptionUpdateSigner[] = "updateSignerCertificate";
inline constexpr char kOptionUpdateInstaller[] = "updateInstaller";
// The installer when none is set: the desktop's handler for the file.
inline constexpr char kDefaultUpdateInstaller[] = "xdg-open";
// The signer certificate when none is set: this resource of the framework.
inline constexpr char kUpdateSignerResource[] = "update-signer";
inline constexpr char kUpdateSignerResourceType[] = "pem";

// True when the announced version is newer than the build: the bytes of both
// texts compared one by one as unsigned values over the shorter length, the
// first difference decides, and on an equal prefix the shorter text is older.
// The texts are never read as numbers.
bool IsNewerVersion(const std::string& build, const std::string& announced);

// The path of the default signer certificate among the framework's resources;
// empty when the framework holds none.
std::string DefaultUpdateSignerPath();

// The user's private folder for update packages:
// $XDG_CACHE_HOME (else $HOME/.cache) + "/ch.dorvel.kolvan/TemporaryItems".
// The two last folders are created with mode 0700 when missing and refused when
// either is a symbolic link, no folder, or not owned by the user.
class UpdateFolder {
public:
    UpdateFolder() = default;
    ~UpdateFolder();
    UpdateFolder(const UpdateFolder&) = delete;
    UpdateFolder& operator=(const UpdateFolder&) = delete;

    // Opens (creating) the folder; false with the reason in why.
    bool Open(std::string& why);
    // An open descriptor of the folder; every file operation goes through it.
    int fd() const { return fd_.get(); }
    // The folder's path, without a trailing '/'.
    const std::string& path() const { return path_; }

    // Writes the bytes to the file name in the folder (replacing a file of that
    // name, never following a link), checks every write, fsync and close.
    bool WriteFile(const std::string& name, const std::string& bytes, std::string& why) const;

private:
    common::UniqueFd fd_;
    std::string path_;
};

// Verifies a detached CMS signature (DER) over the content, bytes taken as they
// are, against the pinned signer certificate (a PEM file): the signature must
// be made with exactly that certificate's key; the certificate is its own
// trust anchor. Empty on success, else the reason.
std::string VerifyPackageSignature(const std::string& content, const std::string& signature_der,
                                   const std::string& signer_certificate_file);

// Starts the installer program (looked up on PATH when it holds no '/') with
// the package path as its one argument, without a shell; the call does not
// wait for the program. The process id, or -1 with the reason in why.
pid_t StartInstaller(const std::string& program, const std::string& package, std::string& why);

// Settings of an installation.
struct UpdateInstallSettings {
    std::string signer_certificate;  // PEM file; empty: no signer configured
    std::string installer;           // the program that opens a package
};

// Installs from the update package (the zip's bytes) in the folder: removes the
// "*.pkg" entries of an earlier update, extracts every file of the zip under its
// own name (folders dropped; a name that is empty, "." or ".." is skipped),
// verifies each package against "<name>.sig" of the same zip and opens each
// verified one with the installer. A package that does not verify is not
// opened (WARN record naming why). The number of packages opened.
int InstallUpdatePackage(const std::string& zip_bytes, const UpdateFolder& folder,
                         const UpdateInstallSettings& settings);

}  // namespace kolvan
}  // namespace dorvel
