// The indicator's breathing dot, drawn by the shell over the page.
//
// The dot stays on screen all day. Breathing inside the page, every change
// of its look runs the web engine's whole frame pipeline in two processes
// (and its display link keeps ticking for a while after each change), which
// kept a tenth of a core busy at rest. Drawn here, a step of the breath is
// a repaint of a few hundred pixels of the window: the page's last frame
// under it, the dot on top. The page says where its dot sits and hides its
// own. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace mirl::shell {

// Where the page's dot is: its centre and diameter, in window coordinates.
struct DotPlace {
  double x = 0;
  double y = 0;
  double size = 0;
  bool operator==(const DotPlace&) const = default;
};

// The curve of one breath: from faint (level 0: opacity 0.4, scale 0.9) to
// full (level 1: opacity 1, scale 1.1) over half of it along ease-in-out,
// and back the same way. It is drawn in steps of a twelfth of the way, each
// when the curve reaches it: 24 looks a breath.
namespace breath {

inline constexpr double kMilliseconds = 3000;
inline constexpr int kSteps = 12;  // each way
inline constexpr std::size_t kLooks = 2 * kSteps;

// The look shown from the time of the step on: its level.
struct Look {
  double level = 0;
  double opacity() const { return 0.4 + 0.6 * level; }
  double scale() const { return 0.9 + 0.2 * level; }
  bool operator==(const Look&) const = default;
};

// The times within a breath at which each look starts, ascending from 0.
const std::array<double, kLooks>& step_times();
// The look at a time since the breath started (any time; breaths repeat).
Look look_at(double ms);
// The time at which the next look after `ms` starts.
double next_step_after(double ms);

}  // namespace breath

class BreathingDot {
 public:
  explicit BreathingDot(GtkWindow* window);
  ~BreathingDot();
  BreathingDot(const BreathingDot&) = delete;
  BreathingDot& operator=(const BreathingDot&) = delete;

  // Shows the dot at `place` (fading in where it was not shown), or fades it
  // out for none. The breath goes on from where it stopped.
  void place(std::optional<DotPlace> place);
  // Where the dot is asked to be; none while it is not (or fading out).
  std::optional<DotPlace> place() const { return wanted_ ? drawn_place_ : std::nullopt; }
  // Stops the breath at its start, fully faded in or out, for a picture of
  // the window that does not move.
  void hold();

 private:
  struct Frame {
    breath::Look look;
    double fade = 0;  // 0: not drawn, 1: fully drawn
    bool operator==(const Frame&) const = default;
  };
  bool mapped() const;
  void sync_clock(std::int64_t now_us);
  double breath_time(std::int64_t now_us) const;
  double fade_at(std::int64_t now_us) const;
  bool fading(std::int64_t now_us) const;
  void update();
  void schedule(std::int64_t now_us);
  void invalidate(const DotPlace& place);
  void paint(cairo_t* cr);
  cairo_pattern_t* glow(double size);

  static gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer self);
  static void on_map(GtkWidget*, gpointer self);
  static void on_unmap(GtkWidget*, gpointer self);
  static gboolean on_timer(gpointer self);

  GtkWindow* window_;
  gulong draw_handler_ = 0;
  gulong map_handler_ = 0;
  gulong unmap_handler_ = 0;
  guint timer_ = 0;

  bool wanted_ = false;
  bool held_ = false;
  std::optional<DotPlace> drawn_place_;  // kept while fading out
  // The breath's time is `breath_ms_` plus the time since `resumed_us_`
  // while the dot is wanted and the window mapped; it stands still otherwise.
  double breath_ms_ = 0;
  std::optional<std::int64_t> resumed_us_;
  // A fade from `fade_from_` towards shown (`wanted_`) or not, from then on.
  double fade_from_ = 0;
  std::int64_t fade_start_us_ = 0;
  std::optional<Frame> frame_;  // the frame painted (or about to be)
  // The glow for the dot's size.
  struct PatternUnref {
    void operator()(cairo_pattern_t* pattern) const { cairo_pattern_destroy(pattern); }
  };
  std::unique_ptr<cairo_pattern_t, PatternUnref> glow_;
  double glow_size_ = 0;
};

}  // namespace mirl::shell
