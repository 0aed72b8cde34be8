/*
 * Saves what a daemon made as lines of a key and space-separated values, and reads them back. It
 * also identifies processes by pid and start time together, because the kernel reuses pids.
 */
#include "state.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace zsim {

bool write_state(const std::string& dir, const StateFile& st) {
  const std::string tmp = dir + "/state.tmp", path = dir + "/state";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << "pid " << st.pid << " " << st.start_time << "\n";
    if (st.reaper > 0) out << "reaper " << st.reaper << " " << st.reaper_start_time << "\n";
    out << "mount " << st.mount << "\n";
    for (const auto& c : st.cards)
      out << "card " << c.index << " " << c.guid << " " << c.node << " " << c.fw << " " << c.file << "\n";
    for (const auto& f : st.created) out << "created " << f << "\n";
    if (!out) return false;
  }
  // rename swaps the file in one step, so a reader finds either the old state or the new one,
  // never half of it.
  return rename(tmp.c_str(), path.c_str()) == 0;
}

bool read_state(const std::string& dir, StateFile& st) {
  std::ifstream in(dir + "/state");
  if (!in) return false;
  // Values from an earlier read must not survive: a file without a reaper line has to give reaper
  // 0.
  st = {};
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    std::string key;
    l >> key;
    if (key == "pid") {
      l >> st.pid >> st.start_time;
    } else if (key == "reaper") {
      l >> st.reaper >> st.reaper_start_time;
    } else if (key == "mount") {
      l >> st.mount;
    } else if (key == "card") {
      StateCard c;
      l >> c.index >> c.guid >> c.node >> c.fw >> c.file;
      st.cards.push_back(c);
    } else if (key == "created") {
      std::string f;
      l >> f;
      st.created.push_back(f);
    }
  }
  return st.pid > 0;
}

void remove_state(const std::string& dir) {
  unlink((dir + "/state").c_str());
  unlink((dir + "/state.tmp").c_str());
}

unsigned long long process_start_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  if (!std::getline(in, s)) return 0;
  // The name in parentheses may itself contain spaces or ")", so the last ")" is the one that ends
  // it.
  const auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  // Fields after the name start at 3 (state); the start time is field 22.
  for (int i = 3; i < 22; ++i) rest >> field;
  unsigned long long t = 0;
  rest >> t;
  return t;
}

bool same_process(pid_t pid, unsigned long long start_time) {
  if (pid <= 0) return false;
  const unsigned long long t = process_start_time(pid);
  // 0 means the start time could not be read, so a stored 0 never matches.
  if (t == 0 || t != start_time) return false;
  // A zombie is gone for our purposes.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  std::getline(in, s);
  const auto close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] != 'Z';
}

}  // namespace zsim
