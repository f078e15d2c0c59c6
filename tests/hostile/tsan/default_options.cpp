// ThreadSanitizer settings built into the agent of the TSan build: the
// end-to-end tests start it with a clean environment, so TSAN_OPTIONS would
// not reach it. A report stops it and lands next to the test reports.
extern "C" const char* __tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1:log_path=" TSAN_LOG_PATH;
}
