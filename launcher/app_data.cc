/*
 * Defines the record that the header declares; without that `extern` declaration in view, a const
 * at namespace scope would stay private to its source file.
 */
#include "launcher/app_data.h"

namespace paloven {

// Designated initializers must keep the order in which StaticAppData declares its members.
const StaticAppData kAppData = {
    .vendor = "Tessary Desktop",
    .name = "paloven",
    .remoting_name = "paloven-default",
    .version = "161.0",
    .build_id = "20261125121935",
    .id = "{ec8030f7-c20a-464f-9b0e-13a3a9e97384}",
    .entry_7 = nullptr,
    .flags = 2,
    .min_version = "161.0",
    .max_version = "161.0",
    .text_11 = "",
    .entry_12 = nullptr,
    .entry_13 = nullptr,
    .entry_14 = nullptr,
    .source_stamp = "b00bde68873aedb80bea5c3ff8eba8344b50d3b4",
    .text_16 = "",
};

}  // namespace paloven
