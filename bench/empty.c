/* The yardstick of a whole run: a C program that does nothing. */
int main(void) { return 0; }
