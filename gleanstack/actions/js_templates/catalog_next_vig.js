// Clicks Vig Furniture's show-more button.
(function () {
  const more = document.querySelector('button.action.primary.mst-scroll__button');
  if (more) {
    more.scrollIntoView({behavior: 'instant', block: 'center'});
    more.click();
    return {success: true};
  }
  return {success: false};
})()
