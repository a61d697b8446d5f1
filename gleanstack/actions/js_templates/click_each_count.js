// How many elements match the item selector.
(function(){return document.querySelectorAll(${selector}).length})()
