// Placeholder bodies while the engine is being built.
#pragma once
#include <stdexcept>
#define KV_NOT_BUILT() throw std::logic_error(std::string("not built yet: ") + __func__)
