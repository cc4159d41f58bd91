// Exits 0 only if high_sum() is 42 + 41 = 83.
int high_sum();
int main() { return high_sum() == 83 ? 0 : 1; }
