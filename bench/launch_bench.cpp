// Launch cost of the desktop program: from starting `mirl` to every window's
// page loaded, then the resident memory of `mirl` and its WebKit processes and
// the CPU they use while idle (no model loaded, the indicator on screen).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/page_assets.h"
#include "support/mirl_process.h"
#include "support/rig.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

// mirl and every process below it.
std::vector<pid_t> process_tree(pid_t root) {
  std::vector<pid_t> tree = {root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid == tree[i]) tree.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return tree;
}

// Resident memory in kB (VmRSS).
long resident_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// User plus system CPU time in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

std::vector<std::string> windows_with_pages() {
  std::vector<std::string> labels;
  for (const char* label : {"onboarding", "indicator", "meeting", "settings"}) {
    if (mirl::serve_page(mirl::page_assets(), std::string("/") + label + ".html")) labels.push_back(label);
  }
  return labels;
}

void BM_LaunchToPagesLoaded(benchmark::State& state) {
  mirl::test::Rig rig({"x", "wm", "dbus", "notify", "sni", "pulse"});
  const auto labels = windows_with_pages();
  for (auto _ : state) {
    mirl::test::TempDir home;
    mirl::test::write_file(home.path() / ".local/share/Mirl/.onboarding_complete", "1");
    const auto start = std::chrono::steady_clock::now();
    mirl::test::MirlProcess mirl(home.path(), mirl::test::MirlProcess::Processors::kAll);
    if (!mirl.hook().wait_loaded(labels, 60s)) {
      state.SkipWithError("the pages did not load");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());

    // Without a model the indicator keeps its loading look; the idle figure is
    // for its resting look, which it shows whenever nothing happens.
    mirl.hook().eval("indicator", "window.mirl.__dispatch('model-load-error', 'InitError'); return null;");
    std::this_thread::sleep_for(3s);  // let start-up work settle
    const auto tree = process_tree(mirl.pid());
    long rss = 0, ticks_before = 0;
    for (pid_t p : tree) {
      rss += resident_kb(p);
      ticks_before += cpu_ticks(p);
    }
    std::this_thread::sleep_for(5s);
    long ticks_after = 0;
    for (pid_t p : tree) ticks_after += cpu_ticks(p);
    state.counters["resident_MB"] = static_cast<double>(rss) / 1024.0;
    state.counters["processes"] = static_cast<double>(tree.size());
    state.counters["idle_cpu_percent"] =
        100.0 * static_cast<double>(ticks_after - ticks_before) / static_cast<double>(sysconf(_SC_CLK_TCK)) / 5.0;
  }
}
BENCHMARK(BM_LaunchToPagesLoaded)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
