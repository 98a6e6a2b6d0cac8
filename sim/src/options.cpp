/*
 * Turns the simulator's command line into a SimOptions and holds the usage text that describes it.
 * Each option that takes a value has a handler in a table; the handler converts the text and
 * stores it straight in the result, using the small number, probability and splitting helpers at
 * the top. Parsing runs in two passes: a loop over the arguments, then checks on combinations of
 * options, which therefore do not depend on the order in which they were typed. The first problem
 * ends the parse with a message naming the option, and the result counts as good only once both
 * passes are through.
 */
#include "wuxsim/options.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>

namespace wuxsim {

namespace {

// Converts the whole text to a number of type T and leaves out untouched on failure. The limit
// comes from T itself: from_chars reports a value that does not fit as an error, so "4294967296"
// is refused for a 32-bit field. Blanks and trailing characters are refused too.
template <typename T>
bool ParseUnsigned(const std::string& text, T& out, int base = 10) {
  // from_chars takes a minus sign for signed types, so a leading sign is turned away here whatever
  // T is.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // The size test keeps a bare "0x" from being stripped to nothing; it stays whole and fails
  // below, because parsing stops at the x.
  if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    begin += 2;
  }
  T value{};
  auto [ptr, ec] = std::from_chars(begin, end, value, base);
  // Without the comparison with end, "12ab" would pass as 12, since from_chars stops quietly at
  // the first character it cannot use.
  if (ec != std::errc() || ptr != end || begin == end) return false;
  out = value;
  return true;
}

// Accepts whatever strtod reads, "1e-1" included, as long as it uses up the whole text and lies in
// 0 to 1. The finite test is needed for "nan", which would slip past both range comparisons
// because each of them is false for it.
bool ParseProbability(const std::string& text, double& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v) || v < 0 || v > 1) return false;
  out = v;
  return true;
}

// Keeps empty parts, so "5..0" split at the dot gives "5", "" and "0", and a trailing separator
// adds an empty last part. Callers rely on this: the count of parts stays honest and ParseUnsigned
// then refuses the empty one. There is at least one part even for an empty text, so parts[0] can
// be read without a check.
std::vector<std::string> SplitOn(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

// The text is written by hand and not built from the tables in ParseOptions, so an option, limit
// or default changed there, in Identity or in FaultConfig has to be changed here as well. The raw
// literal ends at the first closing parenthesis directly followed by a double quote, so that pair
// cannot appear in the text.
std::string UsageText(const std::string& program) {
  return "Usage: " + program + R"( [options]
Plays a Wux tracker on a pseudo-terminal (or with --tty on a serial device). The first line
on stdout is "PORT <slave path>" (with --tty that path); with --link the next one is
"LINK <absolute path of the link>".

Device:
  --link NAME|PATH         make a symlink to the slave side (removed on exit): a bare NAME
                           goes to the per-user folder $XDG_RUNTIME_DIR/wux/ (without
                           XDG_RUNTIME_DIR: /tmp/wux-<uid>/), where the port list finds
                           it; a PATH (anything with a '/') is used as it stands
  --restart-link NAME|PATH after a committed firmware, restart: hang up, remove the link
                           and come back 500 ms later on a new line linked here (it may
                           be the --link name: back under the same name, as a USB device
                           usually is)
  --tty PATH               play the device on this existing serial device (a USB gadget's
                           /dev/ttyGS0, an adapter on a null-modem cable) instead of on a
                           pseudo-terminal; the line is reopened after it hangs up
  --watch-open NODE        with --tty: the host's node of the line on this machine (a
                           gadget's /dev/ttyACM0); its opens and closes start and end a
                           connection, also after the node went away and came back.
                           Without it the device announces when it starts and after each
                           restart, as a device does when it is powered on
  --restart-command CMD    with --tty: after a committed firmware, restart: close the line,
                           run CMD with /bin/sh (at most 30 s; it takes the device off the
                           bus and back, e.g. unbinds and binds a USB gadget), open it again
  --restart-watch NODE     with --restart-command: watch NODE after a restart (the next
                           restart goes back to --watch-open): the device came back under
                           another name
  --firmware-version A.B.C.D
                           firmware version to announce (default 5.2.0.17)
  --id W1,W2,W3            three identity words, hexadecimal
  --name-a TEXT            product name A, at most 12 bytes (default WUX)
  --name-b TEXT            product name B, at most 12 bytes (default TRK-5)
  --imei N                 IMEI, decimal (default 356938035643809)
  --ident-size 47|48|49    identification payload size; 47 and 49 are malformed
  --sector-in FILE         start from this 4096-byte sector instead of the default one
  --sector-out FILE        write the sector here after every committed settings upload
  --firmware-out FILE      write a received firmware image here (trailer to FILE.trailer)
  --firmware-trailer HEX   refuse firmware whose trailer is not these 5 bytes (10 hex digits)
  --announce-delay MS      pause between the host opening the port and the identification
                           (default 100)

Faults (probabilities 0..1, reproducible with --seed):
  --seed N                 seed of the fault generator (default 1)
  --drop P                 lose an answer
  --corrupt P              change one byte of an answer
  --reject P               refuse a package instead of acting on it
  --wrong-sender P         answer with address byte 0x11
  --garbage P              noise bytes before an answer or instead of it
  --dup-ack P              send an acknowledgement twice
  --split BYTES[:GAP_MS]   write in chunks of BYTES bytes, GAP_MS apart (default gap 0)
  --latency MS             pause before every answer
  --silent-after N         answer N packages per connection, then nothing (0: only the
                           identification)
  --hangup-after N         hang up the line after answering N packages per connection
  --commit-flip OFFSET     acknowledge a settings upload but keep the sector with the byte
                           at OFFSET (0 to 4095) inverted

Other:
  --verbose                log every package to stderr
  --hup-only               notice the host opening and closing the port by the hang-up
                           flag alone, not by open events (may miss a very quick reopen)
  --help                   show this text
  --version                show the program's version
)";
}

// When an option is given twice, the later value replaces the earlier one. --help and --version do
// not end the parse, so a mistake elsewhere on the line is still reported. On failure the options
// may be partly filled, even with a value that was just refused, so they mean something only when
// ok is true.
ParseResult ParseOptions(const std::vector<std::string>& args) {
  ParseResult result;
  SimOptions& o = result.options;
  FaultConfig& f = o.faults;

  // Returns a copy of the result, so a caller can write "return fail(...)" in one step.
  auto fail = [&](const std::string& option, const std::string& why) {
    result.ok = false;
    result.error = option + ": " + why;
    return result;
  };

  using Handler = std::function<bool(const std::string&, std::string&)>;
  // This and the next three helpers build a handler bound to one field. The field is captured by
  // reference and lies inside result, so a handler must not be kept beyond this call.
  auto probability = [](double& field) -> Handler {
    return [&field](const std::string& v, std::string& why) {
      if (ParseProbability(v, field)) return true;
      why = "expected a probability from 0 to 1, got '" + v + "'";
      return false;
    };
  };
  // The number is stored before the limit is tested: 700000 lands in the field and is then
  // refused, which is harmless because the whole parse fails with it.
  auto milliseconds = [](std::uint32_t& field) -> Handler {
    return [&field](const std::string& v, std::string& why) {
      if (ParseUnsigned(v, field) && field <= 600000) return true;
      why = "expected milliseconds (0 to 600000), got '" + v + "'";
      return false;
    };
  };
  // Reads into an unsigned 32-bit number first and then widens it. The default of -1, meaning off,
  // therefore cannot be typed, while 0 remains a real setting.
  auto count = [](std::int64_t& field) -> Handler {
    return [&field](const std::string& v, std::string& why) {
      std::uint32_t n = 0;
      if (ParseUnsigned(v, n)) {
        field = n;
        return true;
      }
      why = "expected a package count, got '" + v + "'";
      return false;
    };
  };
  // A max of 0 means no length limit but at least one character; any other max allows an empty
  // text. Paths and commands use 0 because the checks after the loop take an empty string to mean
  // that the option was not given.
  auto text = [](std::string& field, std::size_t max) -> Handler {
    return [&field, max](const std::string& v, std::string& why) {
      if (max == 0 ? !v.empty() : v.size() <= max) {
        field = v;
        return true;
      }
      why = max ? "at most " + std::to_string(max) + " bytes" : "must not be empty";
      return false;
    };
  };

  // Options that need a value, each with the handler that checks and stores it. A handler returns
  // false and fills why when it refuses; the loop below adds the option's name to the message.
  const std::map<std::string, Handler> withValue = {
      {"--link", text(o.link, 0)},
      {"--restart-link", text(o.restartLink, 0)},
      {"--tty", text(o.tty, 0)},
      {"--watch-open", text(o.watchOpen, 0)},
      {"--restart-command", text(o.restartCommand, 0)},
      {"--restart-watch", text(o.restartWatch, 0)},
      {"--sector-in", text(o.sectorIn, 0)},
      {"--sector-out", text(o.sectorOut, 0)},
      {"--firmware-out", text(o.firmwareOut, 0)},
      {"--name-a", text(o.identity.nameA, 12)},
      {"--name-b", text(o.identity.nameB, 12)},
      {"--firmware-version",
       [&](const std::string& v, std::string& why) {
         const auto parts = SplitOn(v, '.');
         if (parts.size() == 4) {
           bool ok = true;
           for (std::size_t i = 0; i < 4 && ok; ++i) {
             unsigned n = 0;
             ok = ParseUnsigned(parts[i], n) && n <= 255;
             o.identity.version[i] = static_cast<std::uint8_t>(n);
           }
           if (ok) return true;
         }
         why = "expected four numbers 0..255 as A.B.C.D, got '" + v + "'";
         return false;
       }},
      {"--id",
       [&](const std::string& v, std::string& why) {
         // Each word may carry a 0x prefix or not: "10005,0x4B3A2918,7E8" gives the three default
         // words. A word of more than 32 bits does not fit its field and is refused.
         const auto parts = SplitOn(v, ',');
         if (parts.size() == 3) {
           bool ok = true;
           for (std::size_t i = 0; i < 3 && ok; ++i)
             ok = ParseUnsigned(parts[i], o.identity.words[i], 16);
           if (ok) return true;
         }
         why = "expected three hexadecimal 32-bit words as W1,W2,W3, got '" + v + "'";
         return false;
       }},
      {"--imei",
       [&](const std::string& v, std::string& why) {
         if (ParseUnsigned(v, o.identity.imei)) return true;
         why = "expected a decimal number that fits in 64 bits, got '" + v + "'";
         return false;
       }},
      {"--ident-size",
       [&](const std::string& v, std::string& why) {
         std::size_t n = 0;
         if (ParseUnsigned(v, n) && n >= 47 && n <= 49) {
           o.identity.payloadSize = n;
           return true;
         }
         why = "expected 47, 48 or 49, got '" + v + "'";
         return false;
       }},
      {"--firmware-trailer",
       [&](const std::string& v, std::string& why) {
         // Blanks and colons may separate the digits, so "01:02:03:04:05" becomes "0102030405" and
         // is cut into pairs at 0, 2, 4, 6 and 8. A 0x prefix is not accepted here: a pair is too
         // short for ParseUnsigned to strip it.
         std::string hex;
         for (char c : v) {
           if (c != ' ' && c != ':') hex += c;
         }
         Trailer t{};
         bool ok = hex.size() == 10;
         for (std::size_t i = 0; i < 5 && ok; ++i)
           ok = ParseUnsigned(hex.substr(2 * i, 2), t[i], 16);
         if (ok) {
           o.firmwareTrailer = t;
           return true;
         }
         why = "expected 5 bytes as 10 hexadecimal digits, got '" + v + "'";
         return false;
       }},
      {"--seed",
       [&](const std::string& v, std::string& why) {
         if (ParseUnsigned(v, f.seed)) return true;
         why = "expected a decimal number, got '" + v + "'";
         return false;
       }},
      {"--drop", probability(f.drop)},
      {"--corrupt", probability(f.corrupt)},
      {"--reject", probability(f.reject)},
      {"--wrong-sender", probability(f.wrongSender)},
      {"--garbage", probability(f.garbage)},
      {"--dup-ack", probability(f.dupAck)},
      {"--split",
       [&](const std::string& v, std::string& why) {
         const auto parts = SplitOn(v, ':');
         // Zero bytes is refused because 0 in splitBytes stands for whole writes. "20:5" gives
         // chunks of 20 bytes with 5 ms between them.
         if (parts.size() <= 2 && ParseUnsigned(parts[0], f.splitBytes) && f.splitBytes > 0 &&
             (parts.size() == 1 ||
              (ParseUnsigned(parts[1], f.splitGapMs) && f.splitGapMs <= 600000))) {
           // Clears the gap left by an earlier --split on the same line, so "--split 10:5 --split
           // 20" ends with no gap.
           if (parts.size() == 1) f.splitGapMs = 0;
           return true;
         }
         why = "expected BYTES or BYTES:GAP_MS with BYTES at least 1, got '" + v + "'";
         return false;
       }},
      {"--latency", milliseconds(f.latencyMs)},
      {"--announce-delay", milliseconds(f.announceDelayMs)},
      {"--silent-after", count(f.silentAfter)},
      {"--hangup-after", count(f.hangupAfter)},
      {"--commit-flip",
       [&](const std::string& v, std::string& why) {
         std::uint32_t n = 0;
         if (ParseUnsigned(v, n) && n < kSectorSize) {
           f.commitFlip = n;
           return true;
         }
         why = "expected a sector offset from 0 to 4095, got '" + v + "'";
         return false;
       }},
  };

  // Options without a value; naming one sets its bool to true, and nothing on the line can set it
  // back.
  const std::map<std::string, bool*> flags = {{"--verbose", &o.verbose},
                                              {"--help", &o.help},
                                              {"--version", &o.version},
                                              {"--hup-only", &o.hupOnly}};

  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    // Cuts at the first equals sign, so a value may contain more of them: "--link=a=b" gives
    // "a=b". "--link=" gives an empty value, which is not the same as no value and does not make
    // the loop take the next argument.
    if (const std::size_t eq = name.find('=');
        name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (auto flag = flags.find(name); flag != flags.end()) {
      // Older command lines set the announced version with --version A.B.C.D.
      if (name == "--version" &&
          (value || (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0))) {
        return fail(name,
                    "takes no value (the firmware version to announce is set with "
                    "--firmware-version A.B.C.D)");
      }
      if (value) return fail(name, "takes no value");
      *flag->second = true;
      continue;
    }
    auto it = withValue.find(name);
    if (it == withValue.end()) return fail(name, "unknown option");
    if (!value) {
      if (i + 1 >= args.size()) return fail(name, "needs a value");
      // The next argument is taken as it stands, even when it starts with two dashes, and the
      // increment keeps the loop from reading it again as an option.
      value = args[++i];
    }
    std::string why;
    if (!it->second(*value, why)) return fail(name, why);
  }
  if (!o.restartLink.empty() && o.link.empty()) {
    return fail("--restart-link", "needs --link (the link the device restarts away from)");
  }
  // These three only make sense on a serial device. Going through them in a fixed order means the
  // message names the first one set in this list, not the first one typed.
  if (o.tty.empty()) {
    for (const auto& [name, value] : {std::pair{"--watch-open", &o.watchOpen},
                                      std::pair{"--restart-command", &o.restartCommand},
                                      std::pair{"--restart-watch", &o.restartWatch}}) {
      if (!value->empty()) return fail(name, "needs --tty (the serial device to play on)");
    }
  } else {
    // This also rules out --restart-link together with --tty: that option needs --link, which is
    // refused here.
    if (!o.link.empty()) {
      return fail("--link", "cannot go with --tty (the serial device has its own name)");
    }
    if (o.hupOnly) {
      return fail("--hup-only", "cannot go with --tty (a serial device reports no host)");
    }
    // Tests for 0 and above, not for non-zero, because "--hangup-after 0" is a real request and
    // only -1 means off.
    if (f.hangupAfter >= 0) {
      return fail("--hangup-after",
                  "cannot go with --tty (the device cannot hang up a real line; "
                  "--restart-command takes it off the bus)");
    }
  }
  // With --restart-watch set, --tty is known to be present by now, or the loop above would have
  // failed. --watch-open is needed as well because the watch alternates between the two nodes from
  // one restart to the next.
  if (!o.restartWatch.empty() && (o.watchOpen.empty() || o.restartCommand.empty())) {
    return fail("--restart-watch",
                "needs --watch-open and --restart-command (the node watched before the "
                "restart, and the restart)");
  }
  result.ok = true;
  return result;
}

}  // namespace wuxsim
