// Hand-written rows the coverage check reads: one for a declared function, one for none.
const Row rows[] = {
    {"baseline/argument_buffer", false, nullptr, nullptr},
    {"sample_plain/long_line", false, nullptr, nullptr},
    {"sample_removed/long_line", false, nullptr, nullptr},
};
