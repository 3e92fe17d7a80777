/*
 * Lays a Report out as plain text in a fixed order: title, local time, the description and version
 * lines, then the state, diagnosis, crash and log sections. Optional values and sections that are
 * empty leave no trace, not even a heading. Fields are copied as they stand, with no call to
 * Sanitize.
 */
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "internal/bugreport/bugreport.h"
#include "lib/base/timefmt.h"

namespace jux::bugreport {

std::string Render(const Report& r) {
  std::string out = "Jux route — отчёт о проблеме\n";
  // Whole seconds: the local form then carries no fraction.
  base::Time sec = std::chrono::floor<std::chrono::seconds>(r.At);
  out += base::FormatRFC3339NanoLocal(sec) + "\n\n";
  out += fmt::format("Что случилось: {}\n", r.Text);
  if (!r.Contact.empty()) out += fmt::format("Связь: {}\n", r.Contact);
  out += fmt::format("Версия: {} ({}", r.Version, r.Platform);
  if (!r.OS.empty()) out += "; " + r.OS;
  if (!r.Model.empty()) out += "; " + r.Model;
  out += ")\n";
  if (!r.Settings.empty()) out += fmt::format("Настройки сайта: {}\n", r.Settings);
  if (!r.State.empty()) {
    out += "\nСостояние:\n";
    // This list, not the order of the map, sets the order of the lines. A key outside it is not
    // printed, and a listed one that is absent or empty is skipped.
    for (const char* k :
         {"state", "reason", "detail", "profile", "protocol", "transport", "network"}) {
      auto it = r.State.find(k);
      if (it != r.State.end() && !it->second.empty())
        out += fmt::format("  {}: {}\n", k, it->second);
    }
  }
  if (!r.Doctor.empty()) {
    out += "\nДиагностика:\n";
    for (const auto& l : r.Doctor) out += "  " + l + "\n";
  }
  if (!r.Crash.empty()) {
    out += "\nПадение:\n";
    for (const auto& l : r.Crash) out += l + "\n";
  }
  if (!r.Logs.empty()) {
    out += fmt::format("\nЖурнал ({} строк):\n", r.Logs.size());
    for (const auto& l : r.Logs) out += l + "\n";
  }
  return out;
}

}  // namespace jux::bugreport
