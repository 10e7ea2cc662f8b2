// Test builds only: a Unix socket through which black-box tests run scripts
// in the pages and read the windows' state. Main thread.
//
// One JSON request per line, one JSON answer per line, in order:
//   {"op":"eval","window":"settings","script":"<async function body>"}
//       → {"ok":true,"value":<the returned value as JSON>} or {"ok":false,"error":"..."}
//   {"op":"windows"} → {"ok":true,"value":[{"label","visible","x","y","width","height","focused",
//                                            "breathing_dot": {"x","y","size"} or null}, ...]}
//   {"op":"hold","window":"indicator"} → {"ok":true,"value":null}: what the shell animates in the
//       window stops at its start, for good
//   {"op":"loaded"}  → {"ok":true,"value":[labels of the windows whose page has loaded]}
#pragma once

#include <gio/gio.h>

#include <list>
#include <memory>
#include <string>

#include "shell/gobject_ptr.h"
#include "shell/windows.h"

namespace mirl::shell {

class TestHook {
 public:
  // Listens at `path` (replacing a stale socket file); null, with a line on
  // standard error, when it cannot.
  static std::unique_ptr<TestHook> start(const std::string& path, const WindowSet& windows);
  ~TestHook();
  TestHook(const TestHook&) = delete;
  TestHook& operator=(const TestHook&) = delete;

  class Connection;

 private:
  TestHook(std::string path, const WindowSet& windows, GSocketService* service);
  static gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer self);
  void drop(Connection* connection);

  std::string path_;
  const WindowSet& windows_;
  GObjectPtr<GSocketService> service_;
  std::list<std::unique_ptr<Connection>> connections_;
};

}  // namespace mirl::shell
