"""kelvane-tango: a Tango device server for kelvane line-scan cameras (device class
KelvaneCamera), over the kelvane Python package."""
