// STUB: option stores.
#include "engine/Options.h"
#include "engine/Stub.h"

namespace dorvel {
namespace kolvan {

DORVEL_IMPLEMENT_EXCEPTION(OptionNotFoundException, ::dorvel::common::RuntimeException,
                           "Option not found exception")

std::string CFStringCopyUTF8String(CFStringRef) { KV_NOT_BUILT(); }

void MacAppOptions::Set(const std::string&, const std::string&) { KV_NOT_BUILT(); }
void MacAppOptions::Set(const std::string&, int) { KV_NOT_BUILT(); }
void MacAppOptions::Set(const std::string&, bool) { KV_NOT_BUILT(); }
std::string MacAppOptions::GetString(const std::string&) { KV_NOT_BUILT(); }
int MacAppOptions::GetInt(const std::string&) { KV_NOT_BUILT(); }
bool MacAppOptions::GetBool(const std::string&) { KV_NOT_BUILT(); }
void MacAppOptions::Load() { KV_NOT_BUILT(); }
void MacAppOptions::Save() { KV_NOT_BUILT(); }

const std::string IniOptions::notFound;
IniOptions::IniOptions(const dorvel::common::Path& file) : file_(file) {}
void IniOptions::Set(const std::string&, const std::string&) { KV_NOT_BUILT(); }
void IniOptions::Set(const std::string&, int) { KV_NOT_BUILT(); }
void IniOptions::Set(const std::string&, bool) { KV_NOT_BUILT(); }
std::string IniOptions::GetString(const std::string&) { KV_NOT_BUILT(); }
int IniOptions::GetInt(const std::string&) { KV_NOT_BUILT(); }
bool IniOptions::GetBool(const std::string&) { KV_NOT_BUILT(); }
void IniOptions::Load() {}
void IniOptions::Save() {}
const std::string& IniOptions::Get(const std::string&, const std::string&) const { return notFound; }

void DummyOptions::Set(const std::string&, const std::string&) {}
void DummyOptions::Set(const std::string&, int) {}
void DummyOptions::Set(const std::string&, bool) {}
std::string DummyOptions::GetString(const std::string&) { return ""; }
int DummyOptions::GetInt(const std::string&) { return 0; }
bool DummyOptions::GetBool(const std::string&) { return true; }
void DummyOptions::Load() {}
void DummyOptions::Save() {}

}  // namespace kolvan
}  // namespace dorvel
