// The station's output. On a terminal: one live line a running job, redrawn in place below the
// lines that stay. Elsewhere (a pipe, a file): only the lines that stay.
#pragma once

#include <cstdio>
#include <map>
#include <string>

namespace wux::cli {

class LiveLines {
 public:
  // `live`: draw the live lines (the output is a terminal). `width`: the terminal's columns; a
  // live line is cut to one less, so that none wraps and the redraw finds each again.
  LiveLines(std::FILE* out, bool live, int width = 80);

  bool live() const { return live_; }
  // Sets the live line of job `key`; redraws when it changed.
  void Set(int key, const std::string& text);
  void Remove(int key);
  // A line that stays, printed above the live ones.
  void Print(const std::string& line);

 private:
  void Erase();
  void Draw();

  std::FILE* out_;
  bool live_;
  int width_;
  std::map<int, std::string> lines_;  // by key: jobs in the order they started
  int drawn_ = 0;                     // live lines on the screen now
};

// The terminal's width in columns, or 80 when it does not say.
int TerminalWidth(std::FILE* out);

}  // namespace wux::cli
