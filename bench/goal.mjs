// A benchmark's goal: the figure is printed beside its goal either way; a
// missed goal is also said on standard error and makes the benchmark exit
// non-zero, so that `make bench` stops on it.
export function checkGoal(met, missed) {
  if (met) return true;
  console.error(`goal missed: ${missed}`);
  process.exitCode = 1;
  return false;
}
