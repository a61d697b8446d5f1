// Scrolls the window down by one viewport height (800 px when the height is unknown).
window.scrollBy({top: window.innerHeight || 800, left: 0, behavior: 'instant'});
