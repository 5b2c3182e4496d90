// The GStreamer plugin libgstkelvane.so: the element kelvanesrc.
#include "KelvaneSrc.h"

#include "kelvane_config.h"

#define KELVANE_STR2(x) #x
// The extra step expands the argument before # quotes it; KELVANE_STR2 alone would give the
// macro's name, not its number.
#define KELVANE_STR(x) KELVANE_STR2(x)
// GST_PLUGIN_DEFINE reads PACKAGE itself, so it has to be defined above it.
#define PACKAGE "kelvane"
#define VERSION                                                                                      \
    KELVANE_STR(KELVANE_VERSION_MAJOR) "." KELVANE_STR(KELVANE_VERSION_MINOR) "." KELVANE_STR(KELVANE_VERSION_PATCH)

static gboolean plugin_init(GstPlugin* plugin)
{
    return gst_kelvane_src_register(plugin);
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, kelvane, "USB line-scan cameras through libkelvane",
                  plugin_init, VERSION, GST_LICENSE_UNKNOWN, PACKAGE, "libkelvane")
