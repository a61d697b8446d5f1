// Scrolls the window to the bottom of the page at once.
window.scrollTo({top: document.body.scrollHeight, behavior:'instant'})
