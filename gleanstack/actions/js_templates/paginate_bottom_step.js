// One step towards the bottom: scrolls a viewport down and reports whether the bottom is
// reached (within 5 px) or the window no longer moves.
(function () {
  var vh = window.innerHeight || 800;
  var before = window.scrollY || window.pageYOffset || 0;
  window.scrollBy({top: vh, left: 0, behavior: 'instant'});
  var after = window.scrollY || window.pageYOffset || 0;
  var root = document.documentElement;
  var body = document.body;
  var sh = (root && root.scrollHeight) || (body && body.scrollHeight) || 0;
  var nearBottom = after + vh >= sh - 5;
  var noMoreScroll = after === before;
  return JSON.stringify({isBottom: !!(nearBottom || noMoreScroll), scrollY: after, scrollHeight: sh});
})()
