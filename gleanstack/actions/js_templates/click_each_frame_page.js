// The address, title and markup of the document the scripts run in (a selected frame).
(function () {
  var root = document.documentElement;
  return JSON.stringify({url: location.href, title: document.title || '',
                         html: root ? root.outerHTML : ''});
})()
