// The values list: its columns, every problem listed by file and line, passwords in a file of
// their own, and the plain IMEI lists of an order.
#include "service/values_list.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace wux::service {
namespace {

// Two IMEIs with a correct check digit (the second is the GSMA's own example).
constexpr const char* kA = "356938035643809";
constexpr const char* kB = "490154203237518";

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

TEST(Imei, CheckDigitAndLength) {
  EXPECT_EQ(ImeiError(kA), "");
  EXPECT_EQ(ImeiError(kB), "");
  const struct {
    const char* text;
    const char* says;
  } bad[] = {
      {"356938035643808", "fails its check digit (it would end in 9)"},
      {"35693803564380", "has 14 digits; an IMEI has 15"},
      {"3569380356438090", "has 16 digits"},
      {"35693803564380x", "the IMEI is not all digits"},
      {"", "is empty"},
  };
  for (const auto& c : bad) {
    EXPECT_NE(ImeiError(c.text).find(c.says), std::string::npos)
        << c.text << ": " << ImeiError(c.text);
  }
}

TEST(ValuesList, ReadsRowsLabelsQuotesAndHex) {
  const std::string text = Joined({
      "\xEF\xBB\xBFimei,ssid1,pass1,ssid2-hex,pass2,label",
      "# the depot's vans",
      std::string(kA) + ",Depot,secret-1,436166E9,,van 12",
      "",
      std::string(kB) + ",\"Yard, north\",\"say \"\"hi\"\"\",,,\r",
  });
  const ValuesCheck check = ParseValuesList(text, "order.csv");
  ASSERT_TRUE(check.list) << check.problems.front();
  const ValuesList& list = *check.list;
  ASSERT_EQ(list.entries.size(), 2u);
  const ValuesEntry* a = list.Find(356938035643809);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->line, 3);
  EXPECT_EQ(a->ssid[0], "Depot");
  EXPECT_EQ(a->password[0], "secret-1");
  EXPECT_EQ(a->ssid[1], "Caf\xE9");
  EXPECT_EQ(a->password[1], "");
  EXPECT_EQ(a->ssid[2], std::nullopt);  // no column: the device's own
  EXPECT_EQ(a->password[2], std::nullopt);
  EXPECT_EQ(a->label, "van 12");
  const ValuesEntry* b = list.Find(490154203237518);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->line, 5);
  EXPECT_EQ(b->ssid[0], "Yard, north");
  EXPECT_EQ(b->password[0], "say \"hi\"");
  EXPECT_EQ(b->ssid[1], "");
  EXPECT_EQ(list.Find(123), nullptr);
  EXPECT_EQ(list.sha256.size(), 64u);
  EXPECT_NE(ParseValuesList(text + "\n", "order.csv").list->sha256, list.sha256);
}

// Every problem of a file, each with its line, and no password in any of them.
TEST(ValuesList, ListsEveryProblemByLine) {
  const std::string longSsid(32, 's');
  const std::string text = Joined({
      "imei,ssid1,pass1,ssid2,pass2,ssid3,pass3",
      std::string(kA) + ",One,pw-one,,,,",            // 2: fine
      "356938035643808,One,pw-two,,,,",               // 3: check digit
      std::string(kA) + ",One,pw-three,,,,",          // 4: duplicate of 2
      std::string(kB) + ",,,Two,pw-four,,",           // 5: gap
      "35693803564380,One,pw-five,,,,",               // 6: 14 digits
      "012345678901237," + longSsid + ",pw-six,,,,",  // 7: SSID too long
      "860000000000005,One,pw-seven",                 // 8: fields
      "860000000000017,One,pw-eight,,secret-nine,,",  // 9: password on empty row
      "860000000000021,One,\"pw-ten,,,,",             // 10: open quote
  });
  const ValuesCheck check = ParseValuesList(text, "order.csv");
  EXPECT_FALSE(check.list);
  const std::vector<std::string> expected = {
      "order.csv:3: the IMEI 356938035643808 fails its check digit",
      "order.csv:4: the IMEI 356938035643809 is on line 2 already",
      "order.csv:5: the rows must be filled from the first down",
      "order.csv:6: the IMEI 35693803564380 has 14 digits",
      "order.csv:7: ssid1 is 32 bytes long; an SSID takes at most 31 bytes",
      "order.csv:8: it has 3 fields; the first line names 7 columns",
      "order.csv:9: pass2 is given for row 2, whose SSID is empty",
      "order.csv:10: a quoted field is not closed",
  };
  ASSERT_EQ(check.problems.size(), expected.size()) << Joined(check.problems);
  for (std::size_t n = 0; n < expected.size(); ++n) {
    EXPECT_EQ(check.problems[n].rfind(expected[n], 0), 0u) << check.problems[n];
  }
  // A password in the IMEI's column (a line whose fields moved) is not repeated either.
  const ValuesCheck moved =
      ParseValuesList("imei,ssid1,pass1\nOne,pw-moved," + std::string(kA) + "\n", "order.csv");
  ASSERT_EQ(moved.problems.size(), 1u);
  EXPECT_EQ(moved.problems[0], "order.csv:2: the IMEI is not all digits (15 of them)");
  for (const std::string& p : check.problems) {
    EXPECT_EQ(p.find("pw-"), std::string::npos) << p;
    EXPECT_EQ(p.find("secret"), std::string::npos) << p;
  }
}

TEST(ValuesList, RefusesBadHeaders) {
  const struct {
    std::string text;
    const char* says;
  } cases[] = {
      {"", "order.csv: the file holds no list"},
      {"ssid1,pass1\nDepot,x\n", "order.csv:1: the first line names no column imei"},
      {"imei,ssid1,ssid1-hex\n", "order.csv:1: the column ssid1 is named twice"},
      {"imei,ssid4\n", "order.csv:1: the column ssid4 is none of"},
      {"imei,ssid1\n", "order.csv: the list names no device"},
      {"imei,ssid1-hex\n" + std::string(kA) + ",4G\n",
       "order.csv:2: ssid1-hex takes the bytes as hexadecimal digits"},
  };
  for (const auto& c : cases) {
    const ValuesCheck check = ParseValuesList(c.text, "order.csv");
    EXPECT_FALSE(check.list) << c.text;
    ASSERT_FALSE(check.problems.empty()) << c.text;
    EXPECT_EQ(check.problems[0].rfind(c.says, 0), 0u) << check.problems[0];
  }
}

TEST(ValuesList, TakesPasswordsFromTheirOwnFile) {
  const std::string values =
      Joined({"imei,ssid1,ssid2", std::string(kA) + ",Depot,Yard", std::string(kB) + ",Depot,"});
  const std::string passwords =
      Joined({"imei,pass1,pass2-hex", std::string(kB) + ",b-one,", std::string(kA) + ",a-one,41"});
  const ValuesCheck check = ParseValuesList(values, "v.csv", passwords, "p.csv");
  ASSERT_TRUE(check.list) << Joined(check.problems);
  EXPECT_EQ(check.list->Find(356938035643809)->password[0], "a-one");
  EXPECT_EQ(check.list->Find(356938035643809)->password[1], "A");
  EXPECT_EQ(check.list->Find(490154203237518)->password[0], "b-one");
  EXPECT_EQ(check.list->passwordsPath, "p.csv");

  // The rules run across both files: a device missing from one, a column in both, a password
  // for a row the values file leaves empty (told at the values file's line).
  const struct {
    std::string values, passwords;
    const char* says;
  } bad[] = {
      {values, Joined({"imei,pass1", std::string(kA) + ",a"}),
       "v.csv:3: the IMEI 490154203237518 has no line in p.csv"},
      {values,
       Joined({"imei,pass1", std::string(kA) + ",a", std::string(kB) + ",b", "012345678901237,c"}),
       "p.csv:4: the IMEI 12345678901237 is not in v.csv"},
      {Joined({"imei,ssid1,pass1", std::string(kA) + ",Depot,x"}),
       Joined({"imei,pass1", std::string(kA) + ",a"}), "p.csv:1: the column pass1 is in v.csv too"},
      {values, Joined({"imei,pass2", std::string(kA) + ",a", std::string(kB) + ",b-two"}),
       "v.csv:3: pass2 is given for row 2, whose SSID is empty"},
      {values, Joined({"imei,ssid1"}), "p.csv:1: the column ssid1 is none of"},
  };
  for (const auto& c : bad) {
    const ValuesCheck v = ParseValuesList(c.values, "v.csv", c.passwords, "p.csv");
    EXPECT_FALSE(v.list) << c.says;
    bool found = false;
    for (const std::string& p : v.problems) {
      found = found || p.rfind(c.says, 0) == 0;
      EXPECT_EQ(p.find("b-two"), std::string::npos) << p;
    }
    EXPECT_TRUE(found) << c.says << " not in:\n" << Joined(v.problems);
  }
}

class ValuesFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wux-values-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string Write(const std::string& name, const std::string& text, mode_t mode) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }
  std::string dir_;
};

TEST_F(ValuesFiles, PasswordsFileMustBeItsOwnersOnly) {
  const std::string values = Write("v.csv", "imei,ssid1\n" + std::string(kA) + ",Depot\n", 0644);
  const std::string text = "imei,pass1\n" + std::string(kA) + ",secret\n";
  const ValuesCheck open = ReadValuesList(values, Write("open.csv", text, 0640));
  EXPECT_FALSE(open.list);
  ASSERT_EQ(open.problems.size(), 1u);
  EXPECT_NE(open.problems[0].find("has mode 0640; it must be 0600"), std::string::npos)
      << open.problems[0];
  EXPECT_NE(open.problems[0].find("chmod 600"), std::string::npos);

  const ValuesCheck ok = ReadValuesList(values, Write("own.csv", text, 0600));
  ASSERT_TRUE(ok.list) << Joined(ok.problems);
  EXPECT_EQ(ok.list->entries[0].password[0], "secret");
  EXPECT_EQ(ok.list->path, values);
}

TEST_F(ValuesFiles, RefusesWhatIsNoFile) {
  const std::string fifo = dir_ + "/fifo.csv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    const char* says;
  } cases[] = {
      {fifo, "is a named pipe"},
      {dir_, ", not a file"},
      {dir_ + "/none.csv", "would not open"},
  };
  for (const auto& c : cases) {
    const ValuesCheck check = ReadValuesList(c.path);
    EXPECT_FALSE(check.list);
    ASSERT_EQ(check.problems.size(), 1u);
    EXPECT_NE(check.problems[0].find(c.says), std::string::npos) << check.problems[0];
  }
}

TEST(OrderList, PlainImeisOrAValuesList) {
  const OrderCheck plain =
      ParseOrderList(Joined({"# order 17", kA, "", std::string(" ") + kB}), "o.txt");
  ASSERT_TRUE(plain.order) << Joined(plain.problems);
  EXPECT_FALSE(plain.order->values);
  ASSERT_EQ(plain.order->devices.size(), 2u);
  EXPECT_EQ(plain.order->devices[0].imei, 356938035643809);
  EXPECT_EQ(plain.order->devices[0].line, 2);
  EXPECT_EQ(plain.order->devices[1].line, 4);

  const OrderCheck values =
      ParseOrderList(Joined({"imei,ssid1,label", std::string(kB) + ",Depot,van 3"}), "o.csv");
  ASSERT_TRUE(values.order) << Joined(values.problems);
  ASSERT_TRUE(values.order->values);
  EXPECT_EQ(values.order->sha256, values.order->values->sha256);
  ASSERT_EQ(values.order->devices.size(), 1u);
  EXPECT_EQ(values.order->devices[0].label, "van 3");

  const OrderCheck bad = ParseOrderList(Joined({kA, "12345", kA, "1,2"}), "o.txt");
  EXPECT_FALSE(bad.order);
  ASSERT_EQ(bad.problems.size(), 3u) << Joined(bad.problems);
  EXPECT_EQ(bad.problems[0].rfind("o.txt:2: the IMEI 12345 has 5 digits", 0), 0u);
  EXPECT_EQ(bad.problems[1].rfind("o.txt:3: the IMEI 356938035643809 is on line 1 already", 0), 0u);
  EXPECT_EQ(bad.problems[2].rfind("o.txt:4: a line of an IMEI list holds one IMEI", 0), 0u);
}

}  // namespace
}  // namespace wux::service
