// Moves the window down by one pixel and back, so scroll listeners fire.
window.scrollBy({top: 1, left: 0, behavior: 'instant'});
window.scrollBy({top: -1, left: 0, behavior: 'instant'});
