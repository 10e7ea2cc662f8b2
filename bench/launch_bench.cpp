// Resident cost of the desktop program, as a user who finished onboarding
// meets it: from starting `mirl` to the pages it loads at start (the
// indicator's), then with the speech model loaded and the indicator at rest
// the memory of `mirl` and its WebKit processes (proportional set size, so
// that libraries shared between them count once) and the processor time they
// use over 20 s, once soon after start and once more when the idle speech
// recogniser has given its working memory back; last, how long the first
// show of the settings window takes from the tray click, its page loading
// then. Run with and without a compositing manager. Per run in the counters,
// medians over the repetitions. As a baseline, the same start and rest
// measured for a bare WebKit window with a one-line page (mirl-bare-web-view)
// on the same desktop: what any program showing a page pays here before
// doing anything of its own.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "fixtures/fixtures.h"
#include "support/mirl_process.h"
#include "support/rig.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kIdleWindow = 20s;

std::string process_name(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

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

// Proportional set size in kB, from smaps_rollup.
long pss_kb(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    if (line.rfind("Pss:", 0) == 0) return std::stol(line.substr(4));
  }
  return 0;
}

// User plus system time in clock ticks, of threads that ended too.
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

// "WebKitWebProcess" and "WebKitNetworkProcess" show as cut names in comm.
std::string counter_name(const std::string& process) {
  if (process.rfind("WebKitWebProc", 0) == 0) return "web";
  if (process.rfind("WebKitNetwork", 0) == 0) return "network";
  if (process.rfind("mirl-bare", 0) == 0) return "view";
  return process;
}

// The memory of each process and their processor time over kIdleWindow, in
// counters named with the prefix.
void measure_idle(benchmark::State& state, const std::vector<pid_t>& tree, const std::string& prefix) {
  std::map<std::string, long> ticks_before, pss;
  long pss_total = 0;
  for (pid_t p : tree) {
    const std::string name = counter_name(process_name(p));
    ticks_before[name] += cpu_ticks(p);
    const long kb = pss_kb(p);
    pss[name] += kb;
    pss_total += kb;
  }
  std::this_thread::sleep_for(kIdleWindow);
  double cpu_total = 0;
  std::map<std::string, long> ticks_after;
  for (pid_t p : tree) ticks_after[counter_name(process_name(p))] += cpu_ticks(p);
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double seconds = std::chrono::duration<double>(kIdleWindow).count();
  for (const auto& [name, after] : ticks_after) {
    const double percent = 100.0 * static_cast<double>(after - ticks_before[name]) / tick / seconds;
    state.counters[std::string(prefix).append("idle_cpu_%_").append(name)] = percent;
    cpu_total += percent;
    state.counters[std::string(prefix).append("pss_MB_").append(name)] = static_cast<double>(pss[name]) / 1024.0;
  }
  state.counters[std::string(prefix).append("idle_cpu_%_total")] = cpu_total;
  state.counters[std::string(prefix).append("pss_MB_total")] = static_cast<double>(pss_total) / 1024.0;
}

std::unique_ptr<mirl::test::Rig> desktop(bool compositor) {
  return compositor ? std::make_unique<mirl::test::Rig>(std::initializer_list<std::string>{
                          "x", "wm", "dbus", "notify", "sni", "pulse"})
                    : std::make_unique<mirl::test::Rig>(std::initializer_list<std::string>{
                          "x", "wm-nocomp", "dbus", "notify", "sni", "pulse"});
}

void resident_cost(benchmark::State& state, bool compositor) {
  auto rig = desktop(compositor);
  for (auto _ : state) {
    mirl::test::TempDir home;
    const auto support = home.path() / ".local/share/Mirl";
    std::filesystem::create_directories(support);
    mirl::test::write_file(support / ".onboarding_complete", "1");
    mirl::fixtures::write_whisper_model(support / "ggml-large-v3-turbo.bin");
    // With the summary model in place no download starts at launch.
    mirl::fixtures::write_llama_model(support / "Llama-3.2-1B-Instruct-Q4_K_M.gguf");

    const auto start = Clock::now();
    mirl::test::MirlProcess mirl(home.path(), mirl::test::MirlProcess::Processors::kAll);
    if (!mirl.hook().wait_loaded({"indicator"}, 60s)) {
      state.SkipWithError("the indicator page did not load");
      return;
    }
    const double launch = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(launch);
    if (!mirl.wait_log("Whisper model ready in", 60s)) {
      state.SkipWithError("the speech model did not load");
      return;
    }
    std::this_thread::sleep_for(3s);  // start-up work settles; the indicator rests
    const auto tree = process_tree(mirl.pid());
    measure_idle(state, tree, "");
    // At rest for good: the unused recogniser has given its buffers back.
    if (!mirl.wait_log("recogniser idle: its buffers are freed", 90s)) {
      state.SkipWithError("the recogniser kept its buffers");
      return;
    }
    measure_idle(state, tree, "rest_");
    state.counters["launch_to_indicator_s"] = launch;

    // The settings window's first show: its page loads, then it appears.
    if (mirl::test::Rig::tray({"wait", "10"}).status != 0) {
      state.SkipWithError("no tray");
      return;
    }
    const auto click = Clock::now();
    mirl::test::Rig::tray({"click", "Settings"});
    if (!mirl::test::wait_until([&] { return mirl.window("settings")["visible"] == true; }, 10s)) {
      state.SkipWithError("the settings window did not appear");
      return;
    }
    state.counters["first_show_settings_s"] = std::chrono::duration<double>(Clock::now() - click).count();
  }
}

// The baseline: launch to the bare view's page loaded, then its rest.
void bare_web_view_cost(benchmark::State& state) {
  auto rig = desktop(true);
  for (auto _ : state) {
    mirl::test::TempDir home;  // WebKit's caches and data go there
    const mirl::test::ScopedEnv home_env("HOME", home.path().string());
    const auto start = Clock::now();
    mirl::test::ChildProcess view({MIRL_BARE_WEB_VIEW}, mirl::test::ChildProcess::Streams::kStdoutCaptured);
    if (view.read_line(60s) != "LOADED") {
      state.SkipWithError("the bare view did not load its page");
      return;
    }
    const double launch = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(launch);
    state.counters["launch_to_loaded_s"] = launch;
    std::this_thread::sleep_for(3s);
    measure_idle(state, process_tree(view.pid()), "");
  }
}

void BM_BareWebView_Composited(benchmark::State& state) { bare_web_view_cost(state); }
void BM_ResidentCost_Composited(benchmark::State& state) { resident_cost(state, true); }
void BM_ResidentCost_NoCompositor(benchmark::State& state) { resident_cost(state, false); }

BENCHMARK(BM_BareWebView_Composited)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResidentCost_Composited)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResidentCost_NoCompositor)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
