// Reads the page counter kept in the page: its number when it holds a finite one, else null.
(function () {
  var v = window.__op_paginate_page;
  return JSON.stringify({page: (typeof v === 'number' && isFinite(v)) ? v : null});
})()
