// Diagnostic records of the engine. Every engine record names the unit it
// belongs to in its header (for example "kolvan.cpp(123): "), whatever file the
// code lives in, so that the records of one unit read alike.
#pragma once

#include "foundation/Log.h"

// A record that the diagnostic sink would drop (a DEBUG record while debug is
// off) is never built.
#define KV_ULOG(unit, level) KV_LOG_AT(unit ".cpp", level)
#define KV_UDEBUG(unit) KV_ULOG(unit, ::dorvel::log::kDebug)
#define KV_UINFO(unit) KV_ULOG(unit, ::dorvel::log::kInfo)
#define KV_UWARN(unit) KV_ULOG(unit, ::dorvel::log::kWarn)
#define KV_UERROR(unit) KV_ULOG(unit, ::dorvel::log::kError)
