// A stand-in for the update installer: a program that appends one record per
// call to the file named by $KV_INSTALLER_LOG, the argument count and then each
// argument on a line of its own.
//
// The update is opened without waiting for the installer, so several calls run
// at once. Each record therefore goes out in one write(2) on a descriptor opened
// with O_APPEND, which the kernel never interleaves with another; a shell script
// writing line by line would.
#pragma once

#include <sys/stat.h>

#include <string>

#include "tests/support/TestSupport.h"

namespace kvtest {

// Writes the stand-in as the executable file path.
inline void WriteInstallerStub(const std::string& path) {
    WriteFile(path,
              "#!" + Python() + "\n"
              "import os, sys\n"
              "args = sys.argv[1:]\n"
              "record = b''.join(os.fsencode(a) + b'\\n' for a in [str(len(args))] + args)\n"
              "fd = os.open(os.environ['KV_INSTALLER_LOG'], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)\n"
              "if os.write(fd, record) != len(record):\n"
              "    sys.exit('short write')\n");
    chmod(path.c_str(), 0755);
}

}  // namespace kvtest
