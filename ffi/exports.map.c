/* The shared library is assembled from the static libraries; this file gives the target a source. */
