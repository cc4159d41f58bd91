// Adds 1 to high_value(), giving 42 when that returns 41.
int high_value();
int low_value() { return high_value() + 1; }
