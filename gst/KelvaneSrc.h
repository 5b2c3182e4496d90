// kelvanesrc: line-scan images from a camera through libkelvane. Each buffer holds
// lines-per-frame consecutive lines of the camera's stream as one GRAY16_LE frame, stamped
// with the pipeline's running time at its first line and with the index of that line.
#pragma once

#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_KELVANE_SRC (gst_kelvane_src_get_type())
G_DECLARE_FINAL_TYPE(GstKelvaneSrc, gst_kelvane_src, GST, KELVANE_SRC, GstPushSrc)

G_END_DECLS

// Registers kelvanesrc with the plugin.
gboolean gst_kelvane_src_register(GstPlugin* plugin);
