// The station's output: live lines on a terminal, plain lines elsewhere.
#include "cli/live_lines.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

namespace wux::cli {

LiveLines::LiveLines(std::FILE* out, bool live, int width)
    : out_(out), live_(live), width_(width < 20 ? 20 : width) {}

void LiveLines::Set(int key, const std::string& text) {
  if (!live_) return;
  // Cut here, so that a change beyond the terminal's edge draws nothing.
  const std::size_t room = static_cast<std::size_t>(width_ - 1);
  const std::string shown = text.size() > room ? text.substr(0, room) : text;
  auto it = lines_.find(key);
  if (it != lines_.end() && it->second == shown) return;
  lines_[key] = shown;
  Erase();
  Draw();
}

void LiveLines::Remove(int key) {
  if (!live_ || lines_.erase(key) == 0) return;
  Erase();
  Draw();
}

void LiveLines::Print(const std::string& line) {
  Erase();
  std::fputs((line + "\n").c_str(), out_);
  Draw();
}

void LiveLines::Erase() {
  // The cursor stands at the start of the line below the live ones: go up over each, clearing.
  for (; drawn_ > 0; --drawn_) std::fputs("\033[1A\r\033[K", out_);
}

void LiveLines::Draw() {
  for (const auto& [key, text] : lines_) {
    std::fputs(text.c_str(), out_);
    std::fputs("\033[K\n", out_);
    ++drawn_;
  }
  std::fflush(out_);
}

int TerminalWidth(std::FILE* out) {
  winsize size{};
  if (::ioctl(::fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace wux::cli
