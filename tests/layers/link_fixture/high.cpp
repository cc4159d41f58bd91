// Adds low_value() to 41, which low_value() itself asks for here.
int low_value();
int high_value() { return 41; }
int high_sum() { return low_value() + high_value(); }
