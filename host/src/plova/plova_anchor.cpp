// Anchors libplova while its modules arrive.
