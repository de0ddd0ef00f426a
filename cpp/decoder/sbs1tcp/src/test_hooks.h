#pragma once

// Triggers that only the process tests set, through the environment, so that they can reach
// the restart and a slow stop without a clock jump or a slow worker. Unset in normal runs.
namespace kivo::decoder::test_hooks {

// KIVOFEED_TEST_RESTART_ONCE (any value): once start-up is complete, ask for a restart as a
// clock jump would. The variable is removed first, so the executed program runs normally.
bool take_restart_request();

// KIVOFEED_TEST_STOP_PAUSE_MS (milliseconds, at most 5000): a pause inside the orderly stop,
// standing in for a worker that is slow to end.
void pause_in_stop();

}  // namespace kivo::decoder::test_hooks
