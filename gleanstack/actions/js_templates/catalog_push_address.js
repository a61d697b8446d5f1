// Puts the next list address into the address bar and history without loading it.
window.history.pushState({}, '', '${address}');
