// mirl-probe-window: a focused GTK window holding one text view, the receiving
// application of tests that type into another process.
//
//   mirl-probe-window OUTPUT_FILE
//
// - Writes OUTPUT_FILE (empty) at start, then the whole text of the view after
//   changes, as exact UTF-8 with nothing added. Each write replaces the file
//   atomically (a temporary file renamed over it), so a reader never sees half
//   a text; the last version written is always the current text.
// - Prints the line "READY" on standard output once the window is active and
//   the text view has the keyboard focus (needs a window manager to give it).
// - Runs until it is killed or its window is closed; exit status 2 on wrong usage.
#include <gtk/gtk.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Replaces the file by renaming a fresh copy over it.
void replace_file(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  bool written = false;
  if (FILE* file = std::fopen(temporary.c_str(), "wb")) {
    written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    written = std::fclose(file) == 0 && written;
  }
  if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "mirl-probe-window: cannot write %s\n", path.c_str());
  }
}

// Writes the latest text on a thread of its own: a slow disk must not hold up
// the main loop, or key events would be read late (as they would not be in a
// real editor).
class OutputWriter {
 public:
  explicit OutputWriter(std::string path) : path_(std::move(path)) {
    std::thread([this] { run(); }).detach();  // lives as long as the process
  }

  void post(std::string text) {
    {
      const std::lock_guard lock(mutex_);
      latest_ = std::move(text);
      pending_ = true;
    }
    changed_.notify_one();
  }

 private:
  void run() {
    while (true) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return pending_; });
      const std::string text = std::move(latest_);
      pending_ = false;
      lock.unlock();
      replace_file(path_, text);
    }
  }

  const std::string path_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string latest_;
  bool pending_ = false;
};

struct Probe {
  OutputWriter* output = nullptr;
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
  bool ready = false;
};

void save_text(GtkTextBuffer* buffer, gpointer data) {
  const auto* probe = static_cast<const Probe*>(data);
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
  probe->output->post(text);
  g_free(text);
}

void announce_focus(GObject* /*object*/, GParamSpec* /*spec*/, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  if (probe->ready || !gtk_window_is_active(GTK_WINDOW(probe->window)) || !gtk_widget_has_focus(probe->view)) {
    return;
  }
  probe->ready = true;
  std::printf("READY\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: mirl-probe-window OUTPUT_FILE\n");
    return 2;
  }
  // Never destroyed: the writer thread uses it until the process ends.
  auto* output = new OutputWriter(argv[1]);
  Probe probe;
  probe.output = output;

  probe.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(probe.window), "mirl-probe-window");
  gtk_window_set_default_size(GTK_WINDOW(probe.window), 400, 300);
  g_signal_connect(probe.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  probe.view = gtk_text_view_new();
  gtk_container_add(GTK_CONTAINER(probe.window), probe.view);
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(probe.view));
  save_text(buffer, &probe);
  g_signal_connect(buffer, "changed", G_CALLBACK(save_text), &probe);

  g_signal_connect(probe.window, "notify::is-active", G_CALLBACK(announce_focus), &probe);
  g_signal_connect(probe.view, "notify::has-focus", G_CALLBACK(announce_focus), &probe);
  gtk_widget_grab_focus(probe.view);
  gtk_widget_show_all(probe.window);
  gtk_window_present(GTK_WINDOW(probe.window));

  gtk_main();
  return 0;
}
