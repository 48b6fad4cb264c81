// How the environment is worked out from the variables, apart from the
// process that holds them. Declared for the module's own files and its tests.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "env/env.hpp"

namespace kirv::env {

// A variable lookup: the value, or "" when unset.
using LookupFunc = std::function<std::string(std::string_view)>;

// The whole decision, driven by a lookup so tests need not touch the process
// environment.
Env fromVars(std::string home, const LookupFunc& lookup);

// The two-letter language of the first usable value: values shorter than two
// bytes, "POSIX" and "C.*" are skipped; none usable gives "en".
std::string langFrom(std::initializer_list<std::string_view> values);

}  // namespace kirv::env
