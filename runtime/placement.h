// Where small state goes in memory.
#pragma once

// For a variable of a few bytes that a run reads or writes: it goes with
// the program's initialised data, on the page that every run writes (the C
// runtime's own flags live there), rather than somewhere in .bss between
// large buffers that a run mostly leaves alone. Each page of .bss that a
// run first touches costs a page fault, some 15 us on a virtual machine,
// about 1% of a whole run. Only for mutable variables: a constant in the
// same section would make the compiler refuse the mix.
#define SEALSTAMP_SMALL_STATE [[gnu::section(".data.sealstamp.small")]]
