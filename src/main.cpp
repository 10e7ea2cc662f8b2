// Mirl: hold the shortcut, speak, release; the text is typed where you are.
#include "core/app.h"
#include "shell/gtk_shell.h"

int main() {
  auto shell = mirl::make_gtk_shell();
  return mirl::run(*shell);
}
