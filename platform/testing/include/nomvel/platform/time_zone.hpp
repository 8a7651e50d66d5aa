#pragma once
// Tests that read local time run in a zone of their choosing: the process's TZ is set for the object's life and put
// back (or unset again) when it ends.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace nomvel::platform {

class ScopedTimeZone {
 public:
  ScopedTimeZone() {
    if (const char* old = std::getenv("TZ")) saved_ = old;
  }
  explicit ScopedTimeZone(const char* zone) : ScopedTimeZone() { use(zone); }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;
  ~ScopedTimeZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  // A POSIX zone text or a name of the tz database.
  void use(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace nomvel::platform
