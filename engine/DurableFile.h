// Writing files so that what was written survives a crash, and setting a
// damaged file aside. The file work itself is foundation/DurableFile.h; the
// engine's callers reach it here under their old names.
//
// Threads: any thread; nothing is shared.
#pragma once

#include <string>

#include "foundation/DurableFile.h"

namespace dorvel {
namespace kolvan {
namespace durable {

using common::durable::ReplaceFile;
using common::durable::ReplaceFiles;
using common::durable::SyncFolder;
using common::durable::WriteAndSync;

}  // namespace durable

// Renames the file to "<name>.<YYYYMMDD-HHMMSS>" (local time of the engine's
// clock; then "-1", "-2" ... when that is taken) in its own folder, never
// replacing a file, with the fall-backs of durable::MoveWithoutReplacing (a
// copy made 0600 where the file system has neither the no-replace rename nor
// hard links). The new path, or empty with errno set.
std::string RenameAside(const std::string& file);

}  // namespace kolvan
}  // namespace dorvel
