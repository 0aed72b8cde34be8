// Anchors libzent while its modules arrive.
