// A run's repair and its one message.
#include "repair/repair_and_report.h"

#include <cstdio>
#include <optional>

#include "repair/pass.h"
#include "repair/report.h"

void repair_and_report(const char* input_name, const char* output_name,
                       std::optional<Outcome> early_refusal) {
    // Out before the copy starts, so that a run that is interrupted has still shown the banner.
    (void)std::fflush(stdout);
    report(early_refusal ? *early_refusal : repair(input_name, output_name), input_name,
           output_name);
}
