/*
 * Hands each warning text to one process-wide handler, kept under a mutex, or to standard error
 * while that handler is empty.
 */
#include "gleanstack/core/warnings.h"

#include <cstdio>
#include <mutex>

namespace gleanstack {
namespace {

std::mutex g_mutex;
WarningHandler g_handler;

void default_handler(const std::string& text) {
  std::fprintf(stderr, "UserWarning: %s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace

void warn_user(const std::string& text) {
  WarningHandler handler;
  {
    std::lock_guard lock(g_mutex);
    handler = g_handler;
  }
  // The copy is called after the lock is released, so a handler may itself warn.
  if (handler) {
    handler(text);
  } else {
    default_handler(text);
  }
}

WarningHandler set_warning_handler(WarningHandler handler) {
  std::lock_guard lock(g_mutex);
  WarningHandler previous = std::move(g_handler);
  g_handler = std::move(handler);
  return previous;
}

}  // namespace gleanstack
