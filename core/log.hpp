// Structured logging: a target naming the module, a message and named fields.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

namespace corv::log {

using Field = std::pair<std::string_view, std::string>;

// `write` tests for the first three and sends whatever is left to spdlog's `err`, so a level added
// here logs as an error until it gets a case there.
enum class Level { Debug, Info, Warn, Error };

// Fields follow the message in the order given, their values neither quoted nor escaped: target
// "a", message "b" and field {"id", "x"} give `a: b id=x`.
void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void debug(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) { write(Level::Debug, target, msg, f); }
inline void info(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) { write(Level::Info, target, msg, f); }
inline void warn(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) { write(Level::Warn, target, msg, f); }
inline void error(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) { write(Level::Error, target, msg, f); }

}  // namespace corv::log
