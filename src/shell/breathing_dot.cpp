#include "shell/breathing_dot.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace mirl::shell {

namespace breath {

namespace {

// A point of the cubic Bézier curve with ends (0, 0) and (1, 1) and inner
// control values a and b, at parameter s.
double bezier(double a, double b, double s) {
  return 3 * (1 - s) * (1 - s) * s * a + 3 * (1 - s) * s * s * b + s * s * s;
}

// The time within the way in at which ease-in-out, cubic-bezier(0.42, 0,
// 0.58, 1), reaches `level`.
double time_of_level(double level) {
  double low = 0;
  double high = 1;
  for (int i = 0; i < 40; ++i) {
    const double s = (low + high) / 2;
    (bezier(0, 1, s) < level ? low : high) = s;
  }
  return bezier(0.42, 0.58, (low + high) / 2) * (kMilliseconds / 2);
}

std::array<double, kLooks> make_step_times() {
  std::array<double, kLooks> times{};
  times[0] = 0;  // the ends exactly
  for (int j = 1; j < kSteps; ++j) {
    times[static_cast<std::size_t>(j)] = time_of_level(static_cast<double>(j) / kSteps);
    times[kLooks - static_cast<std::size_t>(j)] = kMilliseconds - times[static_cast<std::size_t>(j)];
  }
  times[kSteps] = kMilliseconds / 2;
  return times;
}

double within_breath(double ms) {
  const double within = std::fmod(ms, kMilliseconds);
  return within < 0 ? within + kMilliseconds : within;
}

}  // namespace

const std::array<double, kLooks>& step_times() {
  static const std::array<double, kLooks> times = make_step_times();
  return times;
}

Look look_at(double ms) {
  const auto& times = step_times();
  const auto next = std::upper_bound(times.begin(), times.end(), within_breath(ms));
  const int step = static_cast<int>(next - times.begin()) - 1;
  const int rise = step <= kSteps ? step : static_cast<int>(kLooks) - step;
  return Look{static_cast<double>(rise) / kSteps};
}

double next_step_after(double ms) {
  const double round = ms - within_breath(ms);
  const auto& times = step_times();
  const auto next = std::upper_bound(times.begin(), times.end(), within_breath(ms));
  return round + (next == times.end() ? kMilliseconds : *next);
}

}  // namespace breath

namespace {

constexpr std::int64_t kFadeUs = 200'000;      // as long as the page's own view change
constexpr unsigned kFadeFrameMs = 33;          // about 30 frames a second while fading
constexpr double kShadowSigma = 3;             // a 6 px blur
constexpr double kShadowReach = 3 * kShadowSigma;
constexpr double kRed = 45 / 255.0, kGreen = 106 / 255.0, kBlue = 79 / 255.0;
constexpr double kShadowAlpha = 0.3;
constexpr double kLargestScale = 1.1;

// Ease-out: most of the way early, as the page's view changes do.
double ease_out(double u) { return 1 - (1 - u) * (1 - u) * (1 - u); }

// How much of a shadow blurred by a Gaussian of `sigma` a disc of `radius`
// casts at `distance` from its centre (1 deep inside a large disc): the
// disc's chords, each blurred across by the error function, blurred along.
double blurred_disc(double radius, double sigma, double distance) {
  constexpr int kSamples = 200;
  const double dx = 2 * radius / kSamples;
  double sum = 0;
  for (int i = 0; i < kSamples; ++i) {
    const double x = -radius + (i + 0.5) * dx;
    const double half_chord = std::sqrt(std::max(0.0, radius * radius - x * x));
    const double across = std::erf(half_chord / (sigma * std::numbers::sqrt2));
    const double along = std::exp(-(x - distance) * (x - distance) / (2 * sigma * sigma));
    sum += along * across * dx;
  }
  return sum / (sigma * std::sqrt(2 * std::numbers::pi));
}

}  // namespace

BreathingDot::BreathingDot(GtkWindow* window) : window_(window) {
  draw_handler_ = g_signal_connect_after(window_, "draw", G_CALLBACK(on_draw), this);
  map_handler_ = g_signal_connect(window_, "map", G_CALLBACK(on_map), this);
  unmap_handler_ = g_signal_connect(window_, "unmap", G_CALLBACK(on_unmap), this);
}

BreathingDot::~BreathingDot() {
  if (timer_ != 0) g_source_remove(timer_);
  g_signal_handler_disconnect(window_, draw_handler_);
  g_signal_handler_disconnect(window_, map_handler_);
  g_signal_handler_disconnect(window_, unmap_handler_);
}

void BreathingDot::place(std::optional<DotPlace> place) {
  const std::int64_t now = g_get_monotonic_time();
  const bool want = place.has_value();
  if (want != wanted_) {
    fade_from_ = fade_at(now);
    fade_start_us_ = now;
    wanted_ = want;
  }
  if (place && drawn_place_ != place) {
    if (drawn_place_) invalidate(*drawn_place_);
    drawn_place_ = place;
    frame_.reset();  // painted afresh at the new place
  }
  update();
}

void BreathingDot::hold() {
  held_ = true;
  breath_ms_ = 0;
  resumed_us_.reset();
  fade_from_ = wanted_ ? 1 : 0;
  fade_start_us_ = 0;
  update();
}

bool BreathingDot::mapped() const { return gtk_widget_get_mapped(GTK_WIDGET(window_)) != FALSE; }

// The breath goes on only while the dot is wanted and can be seen.
void BreathingDot::sync_clock(std::int64_t now_us) {
  const bool run = wanted_ && mapped() && !held_;
  if (run && !resumed_us_) {
    resumed_us_ = now_us;
  } else if (!run && resumed_us_) {
    breath_ms_ = breath_time(now_us);
    resumed_us_.reset();
  }
}

double BreathingDot::breath_time(std::int64_t now_us) const {
  if (!resumed_us_) return breath_ms_;
  return breath_ms_ + static_cast<double>(now_us - *resumed_us_) / 1000;
}

double BreathingDot::fade_at(std::int64_t now_us) const {
  const double target = wanted_ ? 1 : 0;
  if (held_ || !fading(now_us)) return target;
  const double u = static_cast<double>(now_us - fade_start_us_) / kFadeUs;
  return fade_from_ + (target - fade_from_) * ease_out(u);
}

bool BreathingDot::fading(std::int64_t now_us) const { return !held_ && now_us - fade_start_us_ < kFadeUs; }

void BreathingDot::update() {
  const std::int64_t now = g_get_monotonic_time();
  sync_clock(now);
  if (!drawn_place_) return;
  const Frame frame{breath::look_at(breath_time(now)), fade_at(now)};
  if (frame_ != frame) {
    frame_ = frame;
    invalidate(*drawn_place_);
  }
  if (!wanted_ && frame.fade <= 0) drawn_place_.reset();  // faded out; painted away above
  schedule(now);
}

// Wakes at the next step of the breath, or for the next frame of a fade;
// not at all while nothing will change.
void BreathingDot::schedule(std::int64_t now_us) {
  if (timer_ != 0) g_source_remove(timer_);
  timer_ = 0;
  if (!drawn_place_ || !mapped()) return;
  double wait_ms = 0;
  if (fading(now_us)) {
    wait_ms = kFadeFrameMs;
  } else if (resumed_us_) {
    const double time = breath_time(now_us);
    wait_ms = breath::next_step_after(time) - time;
  } else {
    return;
  }
  timer_ = g_timeout_add(static_cast<guint>(std::max(1.0, std::ceil(wait_ms))), on_timer, this);
}

void BreathingDot::invalidate(const DotPlace& place) {
  const double reach = (place.size / 2 + kShadowReach) * kLargestScale + 1;
  const int left = static_cast<int>(std::floor(place.x - reach));
  const int top = static_cast<int>(std::floor(place.y - reach));
  const int right = static_cast<int>(std::ceil(place.x + reach));
  const int bottom = static_cast<int>(std::ceil(place.y + reach));
  gtk_widget_queue_draw_area(GTK_WIDGET(window_), left, top, right - left, bottom - top);
}

// A radial gradient from the centre outwards that paints the dot's soft
// shadow, as the page's style draws it (a 6 px blur at 0.3 of the colour).
cairo_pattern_t* BreathingDot::glow(double size) {
  if (glow_ && glow_size_ == size) return glow_.get();
  const double radius = size / 2;
  const double reach = radius + kShadowReach;
  glow_.reset(cairo_pattern_create_radial(0, 0, 0, 0, 0, reach));
  constexpr int kStops = 24;
  for (int i = 0; i <= kStops; ++i) {
    const double distance = reach * i / kStops;
    const double alpha = kShadowAlpha * blurred_disc(radius, kShadowSigma, distance);
    cairo_pattern_add_color_stop_rgba(glow_.get(), distance / reach, kRed, kGreen, kBlue, alpha);
  }
  glow_size_ = size;
  return glow_.get();
}

void BreathingDot::paint(cairo_t* cr) {
  const DotPlace& place = *drawn_place_;
  const breath::Look look = frame_->look;
  cairo_save(cr);
  cairo_translate(cr, place.x, place.y);
  cairo_scale(cr, look.scale(), look.scale());
  cairo_push_group(cr);
  cairo_set_source(cr, glow(place.size));
  cairo_arc(cr, 0, 0, place.size / 2 + kShadowReach, 0, 2 * std::numbers::pi);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, kRed, kGreen, kBlue);
  cairo_arc(cr, 0, 0, place.size / 2, 0, 2 * std::numbers::pi);
  cairo_fill(cr);
  cairo_pop_group_to_source(cr);
  cairo_paint_with_alpha(cr, look.opacity() * frame_->fade);
  cairo_restore(cr);
}

gboolean BreathingDot::on_draw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* self = static_cast<BreathingDot*>(data);
  if (self->drawn_place_ && self->frame_ && self->frame_->fade > 0) self->paint(cr);
  return FALSE;
}

void BreathingDot::on_map(GtkWidget*, gpointer data) { static_cast<BreathingDot*>(data)->update(); }

void BreathingDot::on_unmap(GtkWidget*, gpointer data) {
  auto* self = static_cast<BreathingDot*>(data);
  if (self->timer_ != 0) g_source_remove(self->timer_);
  self->timer_ = 0;
  self->sync_clock(g_get_monotonic_time());
}

gboolean BreathingDot::on_timer(gpointer data) {
  auto* self = static_cast<BreathingDot*>(data);
  self->timer_ = 0;
  self->update();
  return G_SOURCE_REMOVE;
}

}  // namespace mirl::shell
